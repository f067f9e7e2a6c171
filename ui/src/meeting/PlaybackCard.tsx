import { useEffect, useMemo, useState } from "react";
import { fileUrl, isDesktopShell } from "../bridge";
import { useLocale } from "../locale";

function playbackUrl(wavPath: string): string {
  if (!isDesktopShell() || !wavPath) return "";
  try {
    return fileUrl(wavPath);
  } catch {
    return "";
  }
}

// Giving the player its source starts the web view's media engine, which holds the page still
// for about a tenth of a second (most of a second the first time a computer's codecs are taken
// stock of). The source follows once the page has drawn the meeting, so the transcript is on
// screen first.
function useDrawn(): boolean {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let timer = 0;
    // A frame's callbacks run before it is drawn; a task queued from one runs after.
    const frame = window.requestAnimationFrame(() => {
      timer = window.setTimeout(() => setDrawn(true), 0);
    });
    return () => {
      window.cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, []);
  return drawn;
}

// The recording through the shell's local playback server, which also answers seeks.
export function PlaybackCard({ wavPath }: { wavPath: string }) {
  const { t } = useLocale();
  const url = useMemo(() => playbackUrl(wavPath), [wavPath]);
  const [broken, setBroken] = useState(false);
  const drawn = useDrawn();
  if (!url) return null;

  return (
    <section className="pane-card mv-playback">
      <h2 className="pane-title font-display">{t("play")}</h2>
      <audio className="mv-audio" controls preload="metadata" src={drawn ? url : undefined} onError={() => setBroken(true)} />
      {broken && (
        <p className="pane-help" role="status">
          {t("playbackMissing")}
        </p>
      )}
    </section>
  );
}
