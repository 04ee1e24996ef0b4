export interface RecordedDateAnswer {
  text?: string | null;
  millis?: number | null;
  source?: string | null;
}

const LOCAL_STAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/;

/**
 * The moment of a recorded-date answer: a text ending in "Z" is that instant,
 * a "YYYY-MM-DDTHH:MM:SS" text is that local time, another text gives none;
 * without a text, `millis` is the instant.
 */
export function recordedDate(answer: RecordedDateAnswer | null | undefined): Date | null {
  if (!answer) return null;
  let d: Date | null = null;
  if (typeof answer.text === 'string' && answer.text !== '') {
    const text = answer.text;
    const m = LOCAL_STAMP.exec(text);
    if (text.endsWith('Z')) d = new Date(text);
    else if (m) d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  } else if (typeof answer.millis === 'number') {
    d = new Date(answer.millis);
  }
  return d && !Number.isNaN(d.getTime()) ? d : null;
}

/** A medium date and a short time in the interface language. */
export function formatRecorded(d: Date, lang: string): string {
  try {
    return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(d);
  } catch {
    return d.toLocaleString();
  }
}
