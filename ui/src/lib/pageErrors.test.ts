import { describe as group, expect, it } from 'vitest';
import { describe } from './pageErrors';

function errorWithStack(e: Error, stack: string | undefined): Error {
  Object.defineProperty(e, 'stack', { value: stack });
  return e;
}

group('page error descriptions', () => {
  it.each([
    // WebKit: the stack holds only the frames
    [errorWithStack(new TypeError('kaput'), 'render@app://index.js:1:2\nrun@app://index.js:3:4'), 'TypeError: kaput\nrender@app://index.js:1:2\nrun@app://index.js:3:4'],
    // V8: the stack starts with the name and message already
    [errorWithStack(new Error('nope'), 'Error: nope\n    at f (x.js:1:1)'), 'Error: nope\n    at f (x.js:1:1)'],
    [errorWithStack(new RangeError('far'), undefined), 'RangeError: far'],
    ['plain text', 'plain text'],
    [{ code: 7 }, '{"code":7}'],
  ])('%#', (value, text) => {
    expect(describe(value)).toBe(text);
  });
});
