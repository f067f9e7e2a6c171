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
