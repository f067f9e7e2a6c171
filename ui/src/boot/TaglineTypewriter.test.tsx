import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TaglineTypewriter } from "./TaglineTypewriter";

describe("TaglineTypewriter", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const word = () => screen.getByTestId("tagline-word").textContent?.replace("|", "");
  // The next timer is set only after React has rendered the previous step, so time moves
  // one millisecond at a time, each in its own act.
  const advance = (ms: number) => {
    for (let left = ms; left > 0; left -= 1) act(() => vi.advanceTimersByTime(1));
  };

  it("types, holds, erases and moves on to the next word, back to the first after the last", () => {
    render(<TaglineTypewriter />);
    expect(screen.getByText("Private AI meeting transcription")).toBeInTheDocument();
    expect(screen.getByTestId("tagline-word")).toHaveAttribute("aria-hidden", "true");
    expect(word()).toBe("");

    advance(85);
    expect(word()).toBe("W");
    advance(85 * 6);
    expect(word()).toBe("Windows");
    advance(1099);
    expect(word()).toBe("Windows");
    advance(1 + 45);
    expect(word()).toBe("Window");
    advance(45 * 6);
    expect(word()).toBe("");
    advance(280 + 85 * 3);
    expect(word()).toBe("Mac");
    advance(1100 + 45 * 3 + 280 + 85 * 5);
    expect(word()).toBe("Linux");
    advance(1100 + 45 * 5 + 280 + 85);
    expect(word()).toBe("W");
  });

  it("stops its timer when it closes", () => {
    const { unmount } = render(<TaglineTypewriter />);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
