import * as Switch from "@radix-ui/react-switch";
import { useId } from "react";

export interface SourceToggleProps {
  label: string;
  help: string;
  checked: boolean;
  disabled: boolean;
  onChange: (on: boolean) => void;
}

export function SourceToggle({ label, help, checked, disabled, onChange }: SourceToggleProps) {
  const id = useId();
  return (
    <div className="source-toggle">
      <div className="source-toggle-text">
        <label className="source-toggle-label" id={`${id}-label`} htmlFor={`${id}-switch`}>
          {label}
        </label>
        <p className="source-toggle-help" id={`${id}-help`}>
          {help}
        </p>
      </div>
      <Switch.Root
        className="source-switch"
        id={`${id}-switch`}
        checked={checked}
        disabled={disabled}
        onCheckedChange={onChange}
        aria-labelledby={`${id}-label`}
        aria-describedby={`${id}-help`}
      >
        <Switch.Thumb className="source-switch-thumb" />
      </Switch.Root>
    </div>
  );
}
