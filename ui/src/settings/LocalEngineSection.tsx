import * as Switch from "@radix-ui/react-switch";
import { Button } from "../components/Button";
import { useLocale } from "../locale";
import { notesModelChoices } from "./notesModels";
import { SettingsSection } from "./SettingsSection";
import type { SettingsData } from "./useSettingsData";

function EngineState({ data }: { data: SettingsData }) {
  const { t } = useLocale();
  const running = data.engine?.running === true;
  const version = data.engine?.version ?? "";
  return (
    <p className="sv-row-state font-display">
      {running ? (version ? `${t("sidecarOn")} · ${version}` : t("sidecarOn")) : t("sidecarOff")}
    </p>
  );
}

export function LocalEngineSection({ data }: { data: SettingsData }) {
  const { t } = useLocale();
  const settings = data.settings!;
  const on = settings.summaries === true;

  return (
    <SettingsSection title={t("sidecar")}>
      <div className="sv-switch-row">
        <div className="sv-row-text">
          <label className="sv-row-title" htmlFor="sv-notes-switch">
            {t("modeNotes")}
          </label>
          <p className="pane-help">{t("modeNotesHelp")}</p>
        </div>
        <Switch.Root
          id="sv-notes-switch"
          className="sv-switch"
          checked={on}
          disabled={data.loading || data.preparing}
          onCheckedChange={(checked) => void data.switchNotes(checked)}
        >
          <Switch.Thumb className="sv-switch-thumb" />
        </Switch.Root>
      </div>
      {on && (
        <>
          <EngineState data={data} />
          <label className="sv-field">
            <span className="sv-row-title">{t("llmModel")}</span>
            <select
              className="sv-select"
              value={settings.llmModel}
              onChange={(event) => data.save({ llmModel: event.target.value })}
            >
              {notesModelChoices(data.installed, settings.llmModel).map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </label>
          <div>
            <Button variant="outline" onClick={data.pullNotesModel}>
              {t("pullModel")}
            </Button>
          </div>
        </>
      )}
    </SettingsSection>
  );
}
