import { createApp } from 'vue';
import App from './App.vue';
import { api } from './api';
import { installLanguage } from './composables/language';
import { seedStored } from './composables/storage';
import { bridge } from './bridge';
import './styles/tokens.css';
import './styles/main.css';

// The installation's page defaults go into local storage before anything reads it (language,
// theme, the wizard's form); a back end that cannot answer leaves the storage as it is.
async function start(): Promise<void> {
  if (bridge().connected) {
    try {
      seedStored(await api.GetPageDefaults());
    } catch {
      // no defaults: the page starts from what it stored itself
    }
  }
  const app = createApp(App);
  installLanguage(app);
  app.mount('#app');
}

void start();
