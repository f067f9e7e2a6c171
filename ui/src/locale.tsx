import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { UiStrings, en, type TextKey } from "./strings";

export const kLocaleStorageKey = "pallorin-locale";
const kStoredLocales = ["en", "es"];

export type Lookup = (key: TextKey) => string;

export interface LocaleValue {
  locale: string;
  setLocale: (locale: string) => void;
  t: Lookup;
}

// The text of a key in the locale's table; English when that language has no table or the
// table lacks the key; nothing when English lacks it too.
export function lookupText(locale: string, key: TextKey): string {
  const table = Object.hasOwn(UiStrings, locale) ? UiStrings[locale] : undefined;
  if (table && Object.hasOwn(table, key)) return table[key] ?? "";
  return Object.hasOwn(en, key) ? en[key] : "";
}

function makeLookup(locale: string): Lookup {
  return (key) => lookupText(locale, key);
}

// Storage can be unavailable (blocked or full); the page then simply forgets the choice.
function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(kLocaleStorageKey);
  } catch {
    return null;
  }
}

function storeLocale(locale: string): void {
  try {
    window.localStorage.setItem(kLocaleStorageKey, locale);
  } catch {
    // Nothing to do: the language still changes for this session.
  }
}

export function initialLocale(stored: string | null, browserLanguage: string | undefined): string {
  if (stored !== null && kStoredLocales.includes(stored)) return stored;
  if ((browserLanguage ?? "").toLowerCase().startsWith("es")) return "es";
  return "en";
}

export const LocaleContext = createContext<LocaleValue>({
  locale: "en",
  setLocale: () => {},
  t: makeLookup("en"),
});

export function useLocale(): LocaleValue {
  return useContext(LocaleContext);
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState(() =>
    initialLocale(readStoredLocale(), typeof navigator === "undefined" ? undefined : navigator.language),
  );
  const setLocale = useCallback((next: string) => {
    setLocaleState(next);
    storeLocale(next);
  }, []);
  const value = useMemo(() => ({ locale, setLocale, t: makeLookup(locale) }), [locale, setLocale]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

// A text's placeholder gets the value exactly as given: the value is never read as a
// replacement pattern, so "$&" in a speaker's name stays "$&".
export function fillPlaceholder(text: string, placeholder: string, value: string): string {
  return text.replace(placeholder, () => value);
}

// Codes the core sends in place of a sentence; matched against the whole text only.
const kErrorCodes: readonly TextKey[] = ["notes_off"];

export function translateErrorCode(text: string, t: Lookup): string {
  const code = kErrorCodes.find((known) => known === text);
  return code ? t(code) : text;
}
