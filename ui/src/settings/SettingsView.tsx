import { useEffect, useRef } from "react";
import { isDesktopShell } from "../bridge";
import { Button } from "../components/Button";
import { openLogsFolder, openRecordingsFolder } from "../commands";
import { useLocale } from "../locale";
import { ChoiceButtons } from "./ChoiceButtons";
import { LocalEngineSection } from "./LocalEngineSection";
import { SettingsSection } from "./SettingsSection";
import { useSettingsData, type SettingsData } from "./useSettingsData";
import { WhisperModelRow } from "./WhisperModelRow";

// Both languages name themselves the same way in either interface language.
const kLocales = [
  { value: "en", label: "English" },
  { value: "es", label: "Español" },
];
const kTranscriptLanguages = [{ value: "auto", label: "Auto" }, ...kLocales];

function WhisperSection({ data }: { data: SettingsData }) {
  const { t } = useLocale();
  const settings = data.settings!;
  const forWhisper = data.progress && !data.progress.startsWith(t("speakers"));
  const row = (name: "small" | "base") => ({
    present: data.inventory?.[name] === true,
    selected: settings.whisperModel === name,
    onSelect: () => data.save({ whisperModel: name }),
    onDownload: () => data.downloadWhisper(name),
    presentLabel: t("onThisPc"),
    missingLabel: t("notDownloaded"),
    downloadLabel: t("download"),
  });

  return (
    <SettingsSection title={t("whisperModel")}>
      <WhisperModelRow title={t("modelSmall")} help={t("modelSmallHelp")} {...row("small")} />
      <WhisperModelRow title={t("modelBase")} help={t("modelBaseHelp")} {...row("base")} />
      {forWhisper && <p className="sv-progress font-display">{`${t("downloading")} ${data.progress}`}</p>}
      {data.inventory?.whisperReady !== true && <p className="sv-row-state">{t("notDownloaded")}</p>}
    </SettingsSection>
  );
}

function SpeakerSection({ data }: { data: SettingsData }) {
  const { t } = useLocale();
  const ready = data.inventory?.speakersReady === true;
  const forSpeakers = data.progress && data.progress.startsWith(t("speakers"));

  return (
    <SettingsSection title={t("speakers")}>
      <p className="pane-help">{t("speakersHelp")}</p>
      {forSpeakers && <p className="sv-progress font-display">{`${t("downloading")} ${data.progress}`}</p>}
      <p className="sv-row-state">{ready ? t("speakersReady") : t("notDownloaded")}</p>
      {!ready && (
        <div>
          <Button variant="outline" onClick={data.downloadSpeakers}>
            {t("download")}
          </Button>
        </div>
      )}
    </SettingsSection>
  );
}

function FolderSections() {
  const { t } = useLocale();
  const quietly = (open: () => Promise<unknown>) => () => void open().catch(() => {});
  return (
    <>
      <SettingsSection title={t("logsFolder")}>
        <div>
          <Button variant="outline" onClick={quietly(openLogsFolder)}>
            {t("openLogs")}
          </Button>
        </div>
        <p className="pane-help">{t("logsHelp")}</p>
      </SettingsSection>
      <SettingsSection title={t("dataFolder")}>
        <div>
          <Button variant="outline" onClick={quietly(openRecordingsFolder)}>
            {t("openFolder")}
          </Button>
        </div>
        <p className="pane-help">{t("privacy")}</p>
      </SettingsSection>
    </>
  );
}

// The error line stands under the title; a failure of a button further down brings it into view.
function ErrorLine({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.scrollIntoView({ block: "center", behavior: "smooth" }), [text]);
  if (!text) return null;
  return (
    <div ref={box} className="pane-alert" role="alert">
      <p>{text}</p>
    </div>
  );
}

function SettingsPage({ data }: { data: SettingsData }) {
  const { t } = useLocale();
  const settings = data.settings!;
  return (
    <>
      <h1 className="sv-title font-display">{t("settingsTitle")}</h1>
      <ErrorLine text={data.error} />
      <SettingsSection title={t("language")} tour="settings-language">
        <ChoiceButtons choices={kLocales} value={settings.locale} onChoose={(locale) => data.save({ locale })} />
      </SettingsSection>
      <SettingsSection title={t("transcriptLanguage")} tour="settings-transcript">
        <p className="pane-help">{t("transcriptAutoHelp")}</p>
        <ChoiceButtons
          choices={kTranscriptLanguages}
          value={settings.transcriptLanguage}
          onChoose={(transcriptLanguage) => data.save({ transcriptLanguage })}
        />
      </SettingsSection>
      <WhisperSection data={data} />
      <SpeakerSection data={data} />
      <LocalEngineSection data={data} />
      {data.notice && (
        <p className="sv-notice" role="status">
          {data.notice}
        </p>
      )}
      <FolderSections />
    </>
  );
}

// Every setting, the models and tools on this PC, the notes engine and the folders.
export function SettingsView() {
  const { t } = useLocale();
  const data = useSettingsData();

  let content;
  if (!isDesktopShell()) {
    content = (
      <div className="pane-alert" role="alert">
        <p className="pane-alert-title">{t("shellTitle")}</p>
        <p>{t("shellBody")}</p>
      </div>
    );
  } else if (data.loading) {
    // Also while it loads again after an install or after notes were switched on.
    content = <p className="pane-help">{t("loadingLibrary")}</p>;
  } else if (data.settings) {
    content = <SettingsPage data={data} />;
  } else {
    // Nothing could be read, so there is nothing to edit yet; a later load may succeed.
    content = (
      <div className="pane-alert" role="alert">
        <p>{data.error}</p>
        <Button variant="outline" onClick={() => void data.load()}>
          {t("retry")}
        </Button>
      </div>
    );
  }
  return (
    <section className="app-view sv-view" data-view="settings">
      {content}
    </section>
  );
}
