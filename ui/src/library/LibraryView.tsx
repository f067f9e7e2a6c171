import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Button } from "../components/Button";
import { deleteMeeting, type Meeting } from "../commands";
import { useLocale } from "../locale";
import { DeleteMeetingDialog } from "./DeleteMeetingDialog";
import { kCardsPerPage, MeetingGroups } from "./MeetingGroups";
import { useMeetingList, type LoadState } from "./useMeetingList";

export function LibraryView({ onOpen }: { onOpen: (id: string) => void }) {
  const { t } = useLocale();
  const searchId = useId();
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState(kCardsPerPage);
  const [pending, setPending] = useState<Meeting | null>(null);
  const { meetings, loadState, loadError, progress, load } = useMeetingList();

  const queryRef = useRef(query);
  queryRef.current = query;
  const searchRef = useRef<HTMLInputElement>(null);
  const deleteButton = useRef<HTMLButtonElement | null>(null);
  const confirmed = useRef(false);
  const onOpenRef = useRef(onOpen);
  onOpenRef.current = onOpen;

  useEffect(() => load(""), [load]);

  const openMeeting = useCallback((id: string) => onOpenRef.current(id), []);
  const askDelete = useCallback((meeting: Meeting, button: HTMLButtonElement) => {
    deleteButton.current = button;
    confirmed.current = false;
    setPending(meeting);
  }, []);

  const confirmDelete = () => {
    if (!pending) return;
    confirmed.current = true;
    // A failure leaves the list as it is: the meeting is still there to try again.
    deleteMeeting(pending.id).then(
      () => load(queryRef.current),
      () => {},
    );
  };

  // Focus goes back to the row's Delete button, or to the search box once the row is gone.
  const restoreFocus = (event: Event) => {
    event.preventDefault();
    const button = deleteButton.current;
    if (!confirmed.current && button?.isConnected) button.focus();
    else searchRef.current?.focus();
  };

  return (
    <section className="app-view library-view" aria-label={t("libraryTitle")} data-view="library">
      <div className="library-head">
        <h1 className="library-title font-display">{t("libraryTitle")}</h1>
        <div className="library-search">
          <label htmlFor={searchId}>{t("searchLabel")}</label>
          <input
            ref={searchRef}
            id={searchId}
            type="search"
            className="library-search-input"
            placeholder={t("searchPlaceholder")}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setLimit(kCardsPerPage);
              load(event.target.value);
            }}
          />
        </div>
      </div>
      <LibraryBody
        meetings={meetings}
        loadState={loadState}
        loadError={loadError}
        onRetry={() => load(queryRef.current)}
      >
        <MeetingGroups
          meetings={meetings}
          progress={progress}
          limit={limit}
          onShowMore={() => setLimit((n) => n + kCardsPerPage)}
          onOpen={openMeeting}
          onDelete={askDelete}
        />
      </LibraryBody>
      <DeleteMeetingDialog
        open={pending !== null}
        onConfirm={confirmDelete}
        onClose={() => setPending(null)}
        onCloseFocus={restoreFocus}
      />
    </section>
  );
}

interface LibraryBodyProps {
  meetings: readonly Meeting[];
  loadState: LoadState;
  loadError: string;
  onRetry: () => void;
  children: ReactNode;
}

// Exactly one of: the first load, its failure, an empty library (or search), the meetings.
function LibraryBody({ meetings, loadState, loadError, onRetry, children }: LibraryBodyProps) {
  const { t } = useLocale();
  if (loadState === "error") {
    return (
      <div className="view-alert" role="alert">
        <p>{loadError || t("libraryError")}</p>
        <Button variant="outline" onClick={onRetry}>
          {t("retry")}
        </Button>
      </div>
    );
  }
  if (meetings.length > 0) return <>{children}</>;
  if (loadState === "loading") {
    return (
      <p className="library-loading" role="status">
        {t("loadingLibrary")}
      </p>
    );
  }
  return (
    <div className="library-empty" role="status">
      <p className="library-empty-title">{t("emptyTitle")}</p>
      <p className="library-empty-body">{t("emptyBody")}</p>
    </div>
  );
}
