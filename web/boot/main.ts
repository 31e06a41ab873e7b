import '../ui/base.css';
import { mount } from 'svelte';
import App from './App.svelte';
import ErrorPage from './ErrorPage.svelte';
import { envSummary } from '../platform/env';
import { checkForNewerBuild } from './version';
import { installFoundationOwners } from '../terminal/owners';
import { installEncryption } from '../relay/encryption';
import { installAccountLinks } from '../relay/accountLinks';
import { viewFromLocation } from '../platform/views';
import { applyStoredTheme } from '../prefs/theme';
import { removeRetiredKeys } from '../prefs/storage';
import { installLayout } from '../layout/install';
import { installPaneView } from '../terminal/installPaneView';
import { installNotifications } from '../notifications/install';

window.env = () => console.table(envSummary());

// A chunk that fails to load most often belongs to a build the server has replaced.
window.addEventListener('vite:preloadError', () => void checkForNewerBuild());

applyStoredTheme();
removeRetiredKeys();
installFoundationOwners();
installEncryption();
installAccountLinks();
// Before the layout's key listeners, so open broadcast input sees keys first.
installPaneView();
// At boot, not when the session view mounts: the first snapshot can arrive
// while the connect screens are still showing.
installLayout();
installNotifications();
viewFromLocation(location.pathname, location.search);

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
