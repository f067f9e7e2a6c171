import type { ReactNode } from "react";

interface SettingsSectionProps {
  title: string;
  tour?: string;
  children: ReactNode;
}

export function SettingsSection({ title, tour, children }: SettingsSectionProps) {
  return (
    <section className="pane-card sv-section" data-tour={tour}>
      <h2 className="pane-title font-display">{title}</h2>
      {children}
    </section>
  );
}
