import { Button } from "../components/Button";

export interface Choice {
  value: string;
  label: string;
}

// A row of buttons for one setting; the current value's button is filled.
export function ChoiceButtons({ choices, value, onChoose }: { choices: readonly Choice[]; value: string; onChoose: (value: string) => void }) {
  return (
    <div className="sv-choices">
      {choices.map((choice) => (
        <Button
          key={choice.value}
          variant={choice.value === value ? "default" : "outline"}
          aria-pressed={choice.value === value}
          onClick={() => onChoose(choice.value)}
        >
          {choice.label}
        </Button>
      ))}
    </div>
  );
}
