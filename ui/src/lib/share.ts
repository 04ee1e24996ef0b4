// The sharing section's fields and what they send.

export interface ShareStatus {
  available: boolean;
  enabled: boolean;
  running: boolean;
  port: number;
  code: string;
  urls: string[];
  error?: string | null;
}

/** The port field keeps digits only, at most five. */
export const portFieldText = (typed: string) => typed.replace(/\D/g, '').slice(0, 5);

/** The port to save, or null when the text is not a whole number from 1024 to 65535. */
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
}

/** The `share_update` arguments: null for every setting left as it is. */
export function shareUpdate(change: { enabled?: boolean; port?: number; code?: string }) {
  return { enabled: change.enabled ?? null, port: change.port ?? null, code: change.code ?? null };
}
