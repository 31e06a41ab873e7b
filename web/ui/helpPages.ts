// Built-in documentation shown by the help panel, grouped by section.

export interface HelpPage {
  section: string;
  title: string;
  text: string;
}

export const HELP_SECTIONS = ['Getting Started', 'Using Korvel', 'Apps & Extensions', 'Security', 'Reference'] as const;

export const HELP_PAGES: HelpPage[] = [
  { section: 'Getting Started', title: 'What is a zel?', text: 'A zel is a machine running the korvel service. Z.E.L reaches this machine directly and your other zels through the relay.' },
  { section: 'Getting Started', title: 'Offline mode', text: 'Use offline to work with this machine only. Sign in later from the profile menu to reach your other zels.' },
  { section: 'Using Korvel', title: 'Sessions and panes', text: 'Sessions hold windows, windows hold frames, frames hold tabs of panes. Every layout change is a command to the zel.' },
  { section: 'Apps & Extensions', title: 'Agents', text: 'Coding agents run on your zels and appear in the assistant view.' },
  { section: 'Security', title: 'End-to-end encryption', text: 'Traffic through the relay is encrypted between this app and each zel; the relay cannot read it.' },
  { section: 'Reference', title: 'Background service', text: 'The background service keeps korvel running across reboots so your sessions survive closing the app.' },
];
