export type LangId = 'en' | 'zh-CN' | 'es' | 'de';

export const LANGUAGES: { id: LangId; name: string }[] = [
  { id: 'en', name: 'English' },
  { id: 'zh-CN', name: '简体中文' },
  { id: 'es', name: 'Español' },
  { id: 'de', name: 'Deutsch' },
];

/** The interface language picked from the browser's language. */
export function detectLanguage(browserLanguage: string | undefined | null): LangId {
  const l = (browserLanguage ?? '').toLowerCase();
  if (l.startsWith('zh')) return 'zh-CN';
  if (l.startsWith('es')) return 'es';
  if (l.startsWith('de')) return 'de';
  return 'en';
}
