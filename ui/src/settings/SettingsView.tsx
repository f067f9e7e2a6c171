// Every setting, the models and tools on this PC, the notes engine and the folders.
export function SettingsView() {
  return <section className="app-view" data-view="settings" />;
}
