// The floors of the web client, lowest first. A module may import its own floor and the
// floors below it; `npm run deps` (part of `make test`) fails on any arrow pointing up.
const floors = [
  ['platform', 'build constants, host bridge, view and route state, toasts, shell stores'],
  ['prefs', 'local preferences and the account settings mirror'],
  ['api', 'cloud and local HTTP requests'],
  ['account', 'signing in and out, account settings writes'],
  ['relay', 'zel connections, encryption, message dispatch'],
  ['layout', 'session meta, frames, views, leader keys'],
  ['terminal', 'pane stream, grid, renderer, pane view'],
  ['agents|editor|artifacts|projects|teams|notifications', 'the feature areas'],
  ['ui', 'the shell and its shared components'],
];

const folders = (pattern) => pattern.split('|').map((n) => `${n}/`);
const list = (patterns) => patterns.flatMap(folders).join(', ');

const floorRules = floors.slice(0, -1).map(([name, what], i) => {
  const below = floors.slice(0, i).map(([n]) => n);
  const above = floors.slice(i + 1).map(([n]) => n);
  return {
    name: `${name.includes('|') ? 'feature' : name}-imports-only-below`,
    comment:
      `${list([name])} (${what}) may import ${below.length ? list(below) : 'no other area'}, ` +
      `never ${list(above)}`,
    severity: 'error',
    from: { path: `^(${name})/` },
    to: { path: `^(${above.join('|')})/` },
  };
});

module.exports = {
  forbidden: [
    ...floorRules,
    {
      name: 'nothing-imports-boot',
      comment: 'boot/ is the entry point: it wires the areas together and nothing imports it',
      severity: 'error',
      from: { pathNot: '^boot/' },
      to: { path: '^boot/' },
    },
    {
      name: 'nothing-imports-a-bench',
      comment: 'benchmarks (bench/<area>/) import the app, never the other way round',
      severity: 'error',
      from: { pathNot: '^bench/' },
      to: { path: '^bench/' },
    },
    {
      name: 'test-helpers-only-in-tests',
      comment: 'testing/ holds helpers for tests and benchmarks; the app does not ship them',
      severity: 'error',
      from: { pathNot: ['^testing/', '^bench/', '\\.test\\.ts$'] },
      to: { path: '^testing/' },
    },
    {
      name: 'build-code-only-in-the-build',
      comment: 'buildtime/ runs in Node while the client is built; the client reads its constants from platform/env',
      severity: 'error',
      from: { pathNot: '^buildtime/' },
      to: { path: '^buildtime/' },
    },
    {
      name: 'no-circular',
      comment: 'modules import one another one way only; move the shared part down a floor',
      severity: 'error',
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    includeOnly: '^(platform|prefs|api|account|relay|layout|terminal|agents|editor|artifacts|projects|teams|notifications|ui|boot|bench|testing|buildtime)/',
    exclude: { path: 'node_modules|^dist/' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.js', '.mjs', '.svelte'] },
  },
};
