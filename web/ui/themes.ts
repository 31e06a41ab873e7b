export const THEMES = [
  { name: 'lodge', label: 'Lodge' },
  { name: 'paper', label: 'Paper' },
  { name: 'midnight', label: 'Midnight' },
] as const;
