// The interface language and text lookup without the component library, so the boot can use
// them before the rest of the page has loaded. locale.tsx builds the shared context on these.
import { UiStrings, en, type TextKey } from "./strings";

export const kLocaleStorageKey = "pallorin-locale";
const kStoredLocales = ["en", "es"];

export type Lookup = (key: TextKey) => string;

// The text of a key in the locale's table; English when that language has no table or the
// table lacks the key; nothing when English lacks it too.
export function lookupText(locale: string, key: TextKey): string {
  const table = Object.hasOwn(UiStrings, locale) ? UiStrings[locale] : undefined;
  if (table && Object.hasOwn(table, key)) return table[key] ?? "";
  return Object.hasOwn(en, key) ? en[key] : "";
}

export function makeLookup(locale: string): Lookup {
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

export function storeLocale(locale: string): void {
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

// The language the page starts in: the stored choice, else the browser's.
export function startingLocale(): string {
  return initialLocale(readStoredLocale(), typeof navigator === "undefined" ? undefined : navigator.language);
}
