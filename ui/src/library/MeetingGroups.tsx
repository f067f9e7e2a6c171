import { useEffect, useRef } from "react";
import type { Meeting } from "../commands";
import { useLocale } from "../locale";
import { MeetingCard } from "./MeetingCard";
import { groupMeetingsByDay } from "./meetingFormat";

// A library can hold thousands of meetings: the cards are made a page at a time, the next
// page once the end of the list comes near the window. A page is a little more than a tall
// window shows, so a new list reaches the screen after making only the cards that are seen.
export const kCardsPerPage = 24;
const kPrefetchMargin = "800px";

interface MeetingGroupsProps {
  meetings: readonly Meeting[];
  progress: ReadonlyMap<string, number>;
  // How many cards to make; raised by `onShowMore`.
  limit: number;
  onShowMore: () => void;
  onOpen: (id: string) => void;
  onDelete: (meeting: Meeting, button: HTMLButtonElement) => void;
}

export function MeetingGroups({ meetings, progress, limit, onShowMore, onOpen, onDelete }: MeetingGroupsProps) {
  const { t } = useLocale();
  const groups = groupMeetingsByDay(meetings.slice(0, limit), t);
  const more = meetings.length > limit;

  return (
    <div className="meeting-groups">
      {groups.map((group) => (
        <section key={group.label} className="meeting-group" aria-label={group.label}>
          <h2 className="meeting-group-label">{group.label}</h2>
          <ul className="meeting-list">
            {group.meetings.map((meeting) => (
              <MeetingCard
                key={meeting.id}
                meeting={meeting}
                pct={progress.get(meeting.id)}
                onOpen={onOpen}
                onDelete={onDelete}
              />
            ))}
          </ul>
        </section>
      ))}
      {more && <MoreSentinel key={limit} onVisible={onShowMore} />}
    </div>
  );
}

// Asks for the next page when it scrolls into reach; made anew per page, so a window tall
// enough to show it at once keeps asking until the list fills it.
function MoreSentinel({ onVisible }: { onVisible: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const onVisibleRef = useRef(onVisible);
  onVisibleRef.current = onVisible;

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    // Without an observer every page follows at once.
    if (typeof IntersectionObserver === "undefined") {
      onVisibleRef.current();
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer.disconnect();
          onVisibleRef.current();
        }
      },
      { rootMargin: kPrefetchMargin },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  return <div ref={ref} className="meeting-more" aria-hidden="true" data-testid="more-meetings" />;
}
