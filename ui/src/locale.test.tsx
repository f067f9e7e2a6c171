import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import {
  LocaleProvider,
  initialLocale,
  kLocaleStorageKey,
  lookupText,
  translateErrorCode,
  useLocale,
  type LocaleValue,
} from "./locale";
import { es, type TextKey } from "./strings";

describe("interface language at start", () => {
  it.each<[string, string | null, string | undefined, string]>([
    ["a Spanish browser without a stored choice", null, "es-ES", "es"],
    ["an upper-case Spanish browser language", null, "ES-mx", "es"],
    ["any other browser language", null, "de-DE", "en"],
    ["no browser language", null, undefined, "en"],
    ["a stored English over a Spanish browser", "en", "es-ES", "en"],
    ["a stored Spanish over an English browser", "es", "en-US", "es"],
    ["a stored value other than en and es", "fr", "en-US", "en"],
    ["a stored value other than en and es, Spanish browser", "espanol", "es-AR", "es"],
  ])("%s", (_case, stored, browser, want) => {
    expect(initialLocale(stored, browser)).toBe(want);
  });
});

describe("text lookup", () => {
  it.each<[string, string, TextKey, string]>([
    ["the current language's text", "es", "navLibrary", "Archivo"],
    ["a placeholder text as it stands", "es", "speakerN", "Hablante {n}"],
    ["English for a language without a table", "fr", "navLibrary", "Library"],
    ["English for a locale named like an inherited property", "constructor", "navSettings", "Settings"],
    ["English for the prototype's name", "__proto__", "navRecord", "Record"],
  ])("answers %s", (_case, locale, key, want) => {
    expect(lookupText(locale, key)).toBe(want);
  });

  it("falls back to English when the Spanish table lacks a key", () => {
    const table = es as Record<string, string>;
    const saved = table.retry!;
    delete table.retry;
    try {
      expect(lookupText("es", "retry")).toBe("Try again");
    } finally {
      table.retry = saved;
    }
  });

  it.each([
    ["notes_off", "Notes are off. This meeting keeps the transcript only."],
    ["Couldn't reach the local engine: notes_off", "Couldn't reach the local engine: notes_off"],
    ["notes_off ", "notes_off "],
    ["The recorder didn't respond.", "The recorder didn't respond."],
  ])("translateErrorCode(%j) replaces only a whole known code", (text, want) => {
    expect(translateErrorCode(text, (key) => lookupText("en", key))).toBe(want);
  });
});

function Probe({ onValue }: { onValue: (value: LocaleValue) => void }) {
  const value = useLocale();
  onValue(value);
  return <p>{value.t("navRecord")}</p>;
}

describe("LocaleProvider", () => {
  it("switches the language at once and keeps the choice for the next start", () => {
    let latest!: LocaleValue;
    const { unmount } = render(
      <LocaleProvider>
        <Probe onValue={(v) => (latest = v)} />
      </LocaleProvider>,
    );
    expect(screen.getByText("Record")).toBeInTheDocument();

    act(() => latest.setLocale("es"));
    expect(screen.getByText("Grabar")).toBeInTheDocument();
    expect(window.localStorage.getItem(kLocaleStorageKey)).toBe("es");
    unmount();

    render(
      <LocaleProvider>
        <Probe onValue={(v) => (latest = v)} />
      </LocaleProvider>,
    );
    expect(latest.locale).toBe("es");
    expect(screen.getByText("Grabar")).toBeInTheDocument();
  });

  it("shows English for a language without a table and ignores it at the next start", () => {
    let latest!: LocaleValue;
    const { unmount } = render(
      <LocaleProvider>
        <Probe onValue={(v) => (latest = v)} />
      </LocaleProvider>,
    );
    act(() => latest.setLocale("fr"));
    expect(latest.locale).toBe("fr");
    expect(screen.getByText("Record")).toBeInTheDocument();
    unmount();

    window.localStorage.setItem(kLocaleStorageKey, "fr");
    render(
      <LocaleProvider>
        <Probe onValue={(v) => (latest = v)} />
      </LocaleProvider>,
    );
    expect(latest.locale).toBe("en");
  });

  it("rebuilds the lookup only when the language changes", () => {
    const seen: LocaleValue[] = [];
    const { rerender } = render(
      <LocaleProvider>
        <Probe onValue={(v) => seen.push(v)} />
      </LocaleProvider>,
    );
    rerender(
      <LocaleProvider>
        <Probe onValue={(v) => seen.push(v)} />
      </LocaleProvider>,
    );
    expect(seen.at(-1)!.t).toBe(seen[0]!.t);
    act(() => seen.at(-1)!.setLocale("es"));
    expect(seen.at(-1)!.t).not.toBe(seen[0]!.t);
  });

  it("gives English and a harmless setLocale outside the provider", () => {
    let latest!: LocaleValue;
    render(<Probe onValue={(v) => (latest = v)} />);
    expect(screen.getByText("Record")).toBeInTheDocument();
    act(() => latest.setLocale("es"));
    expect(screen.getByText("Record")).toBeInTheDocument();
    expect(window.localStorage.getItem(kLocaleStorageKey)).toBeNull();
  });
});
