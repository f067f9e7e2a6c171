// One meeting: its processing, recording, transcript and notes.
export type MeetingViewProps = {
  meetingId: string;
  onBack: () => void;
  onDeleted: () => void;
};

export function MeetingView({ meetingId }: MeetingViewProps) {
  return <section className="app-view" data-view="meeting" data-meeting-id={meetingId} />;
}
