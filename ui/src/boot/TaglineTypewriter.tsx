import { useEffect, useState } from "react";

const kTagline = "Private AI meeting transcription";
const kWords = ["Windows", "Mac", "Linux"];
const kHoldTypedMs = 1100;
const kPauseEmptyMs = 280;
const kEraseMs = 45;
const kTypeMs = 85;

interface TypingState {
  word: number;
  typed: number;
  erasing: boolean;
}

// One step at a time; the delay is chosen from the state before the step.
function nextStep(state: TypingState): { delay: number; next: TypingState } {
  const length = kWords[state.word]!.length;
  if (state.typed >= length && !state.erasing) {
    return { delay: kHoldTypedMs, next: { ...state, erasing: true } };
  }
  if (state.erasing && state.typed === 0) {
    return { delay: kPauseEmptyMs, next: { word: (state.word + 1) % kWords.length, typed: 0, erasing: false } };
  }
  if (state.erasing) return { delay: kEraseMs, next: { ...state, typed: state.typed - 1 } };
  return { delay: kTypeMs, next: { ...state, typed: state.typed + 1 } };
}

export function TaglineTypewriter() {
  const [state, setState] = useState<TypingState>({ word: 0, typed: 0, erasing: false });

  useEffect(() => {
    const { delay, next } = nextStep(state);
    const timer = window.setTimeout(() => setState(next), delay);
    return () => window.clearTimeout(timer);
  }, [state]);

  return (
    <div className="tagline">
      <span className="font-display">{kTagline}</span>
      <span className="tagline-word font-display" aria-hidden="true" data-testid="tagline-word">
        {kWords[state.word]!.slice(0, state.typed)}
        <span className="animate-pulse">|</span>
      </span>
    </div>
  );
}
