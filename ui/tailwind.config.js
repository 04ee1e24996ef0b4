/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        win: 'var(--win)',
        bg: 'var(--bg)',
        panel: 'var(--panel)',
        'panel-2': 'var(--panel-2)',
        field: 'var(--field)',
        border: 'var(--border)',
        hairline: 'var(--hairline)',
        'hairline-strong': 'var(--hairline-strong)',
        accent: 'var(--accent)',
        'accent-soft': 'var(--accent-soft)',
        text: 'var(--text)',
        muted: 'var(--muted)',
        faint: 'var(--faint)',
      },
    },
  },
  plugins: [],
};
