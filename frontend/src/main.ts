import { createApp } from 'vue';
import App from './App.vue';
import { installLanguage } from './composables/language';
import { bridge } from './bridge';
import './styles/main.css';

bridge();
const app = createApp(App);
installLanguage(app);
app.mount('#app');
