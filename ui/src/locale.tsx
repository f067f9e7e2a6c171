import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { makeLookup, startingLocale, storeLocale, type Lookup } from "./localeText";
import type { TextKey } from "./strings";

export { initialLocale, kLocaleStorageKey, lookupText, type Lookup } from "./localeText";

export interface LocaleValue {
  locale: string;
  setLocale: (locale: string) => void;
  t: Lookup;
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
  const [locale, setLocaleState] = useState(startingLocale);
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
