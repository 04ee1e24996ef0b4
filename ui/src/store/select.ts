/** Equal when both are the same value, or objects (not arrays) with the same entries by identity. */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) return false;
  if (Object.getPrototypeOf(a) !== Object.prototype || Object.getPrototypeOf(b) !== Object.prototype) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/**
 * One reader's view of the store: the selector's last answer is kept while the
 * state is the same, and again while a new answer equals it entry by entry, so
 * the reader sees a new value only when something it reads has changed.
 */
export class Selection<S, V, T> {
  private last: { state: S; selector: (view: V) => T; value: T } | null = null;

  read(state: S, view: (state: S) => V, selector: (view: V) => T): T {
    const prev = this.last;
    if (prev && prev.state === state && prev.selector === selector) return prev.value;
    const value = selector(view(state));
    const kept = prev && shallowEqual(prev.value, value) ? prev.value : value;
    this.last = { state, selector, value: kept };
    return kept;
  }
}
