import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, isDesktopShell } from "../bridge";
import {
  aiEnsureModel,
  aiListModels,
  aiStatus,
  downloadWhisperModel,
  ensureSpeakers,
  getSettings,
  modelInventory,
  prepareLocalRuntime,
  setSettings,
  type AiStatus,
  type InstalledModel,
  type ModelInventory,
  type Settings,
  type WhisperModelName,
} from "../commands";
import { useLocale } from "../locale";
import { useShellEvent } from "../meeting/useShellEvent";
import { progressText, type DownloadProgress } from "./notesModels";

// The Settings page's data: the stored settings, what is on this PC, the engine, and the
// one line of progress that downloads and pulls share.
export function useSettingsData() {
  const { t, setLocale } = useLocale();
  const tRef = useRef(t);
  tRef.current = t;
  const [settings, setShown] = useState<Settings | null>(null);
  const [inventory, setInventory] = useState<ModelInventory | null>(null);
  const [engine, setEngine] = useState<AiStatus | null>(null);
  const [installed, setInstalled] = useState<InstalledModel[]>([]);
  const [progress, setProgress] = useState("");
  const [notice, setNotice] = useState("");
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const [preparing, setPreparing] = useState(false);
  const shown = useRef<Settings | null>(null);

  const show = useCallback((next: Settings) => {
    shown.current = next;
    setShown(next);
  }, []);

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setLoading(false);
      return;
    }
    setLoading(true);
    try {
      const [stored, onDisk, status] = await Promise.all([getSettings(), modelInventory(), aiStatus()]);
      show(stored);
      setInventory(onDisk);
      setEngine(status);
      setLocale(stored.locale);
      const models = status?.running ? await aiListModels().catch(() => []) : [];
      setInstalled(Array.isArray(models) ? models : []);
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, [setLocale, show]);

  useEffect(() => {
    void load();
  }, [load]);

  useShellEvent<DownloadProgress>("model-download", (payload) => {
    const name = payload?.name === "speakers" ? tRef.current("speakers") : String(payload?.name ?? "");
    setProgress(progressText(payload, name));
    if (payload?.done === true) modelInventory().then(setInventory, () => {});
  });
  useShellEvent<DownloadProgress>("model-pull", (payload) => {
    setProgress(progressText(payload, String(payload?.name ?? "")));
  });

  // A download or pull that fails sends no final event; its last percentage must not stay.
  const failDownload = (failure: unknown) => {
    setProgress("");
    setError(errorText(failure));
  };

  const save = (change: Partial<Settings>) => {
    const previous = shown.current;
    if (!previous) return;
    const next = { ...previous, ...change };
    show(next);
    setLocale(next.locale);
    setSettings(next).then(
      (stored) => {
        show(stored);
        setLocale(stored.locale);
        setNotice("");
        setError("");
      },
      (failure) => {
        // Show what is stored, not a choice that was never saved.
        show(previous);
        setLocale(previous.locale);
        setError(errorText(failure));
      },
    );
  };

  const switchNotes = async (on: boolean) => {
    const current = shown.current;
    if (!current) return;
    try {
      show(await setSettings({ ...current, summaries: on }));
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (!on) return;
    setPreparing(true);
    setNotice(tRef.current("bootModel"));
    try {
      await prepareLocalRuntime(true);
      setNotice("");
      await load();
    } catch (failure) {
      setNotice("");
      setError(errorText(failure));
    } finally {
      setPreparing(false);
    }
  };

  const downloadWhisper = (name: WhisperModelName) => {
    downloadWhisperModel(name).catch(failDownload);
  };

  const downloadSpeakers = () => {
    setNotice(tRef.current("speakersDownloading"));
    ensureSpeakers().then(
      () => {
        setNotice("");
        return load();
      },
      (failure) => {
        setNotice("");
        failDownload(failure);
      },
    );
  };

  const pullNotesModel = () => {
    const name = shown.current?.llmModel;
    if (name) aiEnsureModel(name).catch(failDownload);
  };

  return {
    settings,
    inventory,
    engine,
    installed,
    progress,
    notice,
    error,
    loading,
    preparing,
    load,
    save,
    switchNotes,
    downloadWhisper,
    downloadSpeakers,
    pullNotesModel,
  };
}

export type SettingsData = ReturnType<typeof useSettingsData>;
