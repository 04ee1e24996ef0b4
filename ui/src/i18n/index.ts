import type { LangId } from '../lib/language';
import type { TextParts, TextTable } from './types';
import { en } from './en';
import { zh } from './zh';
import { es } from './es';
import { de } from './de';

export type Values = Record<string, string | number>;
export type TextFn = (key: string, values?: Values) => string;

// A language's table: the sharing texts, then the feature-model texts, then
// the main table; a key defined twice keeps its later definition.
function assemble(parts: TextParts): TextTable {
  return { ...parts.share, ...(parts.models ?? {}), ...parts.main };
}

export const TABLES: Record<LangId, TextTable> = {
  en: assemble(en),
  'zh-CN': assemble(zh),
  es: assemble(es),
  de: assemble(de),
};

function tableOf(lang: string): TextTable | undefined {
  return Object.prototype.hasOwnProperty.call(TABLES, lang) ? TABLES[lang as LangId] : undefined;
}

function entry(table: TextTable | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/**
 * The text of a key in a language, falling back to English and then to the key
 * itself. Placeholders "{name}" are replaced literally by the given values;
 * placeholders without a value stay as written.
 */
export function translate(lang: string, key: string, values?: Values): string {
  let text = entry(tableOf(lang), key) ?? entry(TABLES.en, key) ?? key;
  if (!values) return text;
  // One pass over the original text: an inserted value is never scanned again,
  // and the function replacer keeps "$&"-like sequences in values as they are.
  return text.replace(/\{([^{}]*)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}
