// Compiled in by the build (see buildtime/constants.ts).
declare const __KORVEL_API_ORIGIN__: string;
declare const __KORVEL_ENVIRONMENT__: string;
declare const __KORVEL_BUILD_VERSION__: string;

interface Window {
  /** Console diagnostics: prints the environment the client was built for. */
  env: () => void;
}
