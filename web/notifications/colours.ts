// Badge colours per theme.

const COLOURS: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  midnight: { attention: '#f38ba8', done: '#a6e3a1', error: '#fab387', info: '#89b4fa' },
  lodge: { attention: '#cc6666', done: '#a3b367', error: '#d4915a', info: '#7da6c5' },
  forest: { attention: '#e06c6c', done: '#6ec48a', error: '#d4a06a', info: '#6eaac4' },
};

export const FALLBACK_COLOUR = '#89b4fa';

/** Unknown categories take the theme's info colour; unknown themes the fallback. */
export function badgeColour(category: string, theme: string): string {
  const table = COLOURS[theme];
  return table?.[category] ?? table?.info ?? FALLBACK_COLOUR;
}
