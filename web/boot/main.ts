import '../ui/base.css';
import { mount } from 'svelte';
import App from './App.svelte';
import ErrorPage from './ErrorPage.svelte';
import { envSummary } from './env';
import { checkForNewerBuild } from './version';

window.env = () => console.table(envSummary());

// A chunk that fails to load most often belongs to a build the server has replaced.
window.addEventListener('vite:preloadError', () => void checkForNewerBuild());

function start(): void {
  try {
    mount(App, { target: document.body });
  } catch (error) {
    console.error('[boot] failed to start:', error);
    document.body.replaceChildren();
    mount(ErrorPage, {
      target: document.body,
      props: { status: 500, message: error instanceof Error ? error.message : String(error) },
    });
    void checkForNewerBuild();
  }
}

start();
