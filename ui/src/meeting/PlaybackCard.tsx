import { useMemo, useState } from "react";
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

// The web view starts its media engine the first time a page asks it about media, and the
// page stands still meanwhile: a tenth of a second usually, most of a second the first time
// the computer's codecs are taken stock of. Asked while the start-up preparation runs, that
// wait falls where the user already waits rather than on the first meeting opened.
export function warmPlayback(): void {
  try {
    document.createElement("audio").canPlayType("audio/wav");
  } catch {
    // Without a media engine the player says so when it is shown.
  }
}

// The recording through the shell's local playback server, which also answers seeks.
export function PlaybackCard({ wavPath }: { wavPath: string }) {
  const { t } = useLocale();
  const url = useMemo(() => playbackUrl(wavPath), [wavPath]);
  const [broken, setBroken] = useState(false);
  if (!url) return null;

  return (
    <section className="pane-card mv-playback">
      <h2 className="pane-title font-display">{t("play")}</h2>
      <audio className="mv-audio" controls preload="metadata" src={url} onError={() => setBroken(true)} />
      {broken && (
        <p className="pane-help" role="status">
          {t("playbackMissing")}
        </p>
      )}
    </section>
  );
}
