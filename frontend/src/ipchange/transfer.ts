// The IP change's configuration and server list to and from files: the program's dialogs, or in
// browser mode (no dialog) a download and the page's own file picker.
import { api } from '@/api';
import { download, errorText, localStamp, noDialog } from '@/helpers';
import { parseConfigFile } from '@/precheck/servers';
import { stamp, type ChangeContext } from './context';
import { SERVER_KINDS, loadForm, serverRecords, storedCopy } from './form';

/** What the page's own file picker is opened for (browser mode). */
export type PickedFor = 'config' | 'servers';

const TEXT = 'text/plain;charset=utf-8';

export function transfers({ t, form, addresses, notify }: ChangeContext) {
  /** Set by the view: opens the page's own file picker (browser mode has no dialog). */
  let pickFile: ((forWhat: PickedFor) => void) | null = null;
  const setFilePicker = (f: (forWhat: PickedFor) => void) => (pickFile = f);

  async function saveToFile() {
    const text = storedCopy(form);
    try {
      await api.SaveConfigToFile(text);
    } catch (e) {
      if (!noDialog(e)) return notify('error', `${t('ipchange.configSaveFailed')}: ${errorText(e)}`);
      download(text, `ip-change-config-${stamp()}.json`, TEXT);
    }
    notify('ok', t('ipchange.configSaved'));
  }

  /** A configuration's text, from the program's dialog or the page's own picker. */
  function takeConfig(text: string) {
    try {
      JSON.parse(text);
      const loaded = loadForm(text);
      // the passwords typed in this page's life stay
      for (const k of SERVER_KINDS) {
        loaded.servers[k].sshPassword = form.servers[k].sshPassword;
        loaded.servers[k].sudoPassword = form.servers[k].sudoPassword;
      }
      loaded.mysqlPassword = form.mysqlPassword;
      Object.assign(form, loaded);
      notify('ok', t('ipchange.configImported'));
    } catch (e) {
      notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  async function loadFromFile() {
    try {
      const text = await api.LoadConfigFromFile();
      if (text) takeConfig(text);
    } catch (e) {
      if (noDialog(e) && pickFile) pickFile('config');
      else notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  async function exportServers() {
    // the list goes out without passwords (typed again, or taken from the page's own memory)
    const servers = Object.fromEntries(
      Object.entries(serverRecords(form, addresses())).map(([k, r]) => [
        k,
        {
          ...r,
          sshPassword: '',
          sudoPassword: undefined,
          ...(r.jumpHost ? { jumpHost: { ...r.jumpHost, sshPassword: '', sudoPassword: undefined } } : {}),
        },
      ]),
    ) as ReturnType<typeof serverRecords>;
    try {
      await api.ExportConfig(servers);
      notify('ok', t('ipchange.serversExported'));
    } catch (e) {
      if (!noDialog(e)) return notify('error', `${t('ipchange.configExportFailed')}: ${errorText(e)}`);
      // the file as the program writes it: names in ascending order, two blanks of indent
      const now = new Date();
      const sorted = Object.fromEntries(Object.entries(servers).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
      const text = JSON.stringify({ version: '1.0', exportDate: localStamp(now), servers: sorted }, null, 2);
      download(text, `vorn-servers-config-${localStamp(now).slice(0, 10)}.json`, TEXT);
      notify('ok', t('ipchange.serversExported'));
    }
  }

  /** A server-list file's records taken into the four servers (by their kind's name). */
  function takeServers(file: Awaited<ReturnType<typeof api.ImportConfig>>) {
    if (!file) return;
    for (const k of SERVER_KINDS) {
      const r = file.servers?.[k];
      if (!r) continue;
      const f = form.servers[k];
      if (r.publicIP) f.publicIP = r.publicIP;
      if (r.privateIP) f.privateIP = r.privateIP;
      if (r.sshPort) f.sshPort = r.sshPort;
      if (r.sshUser) f.sshUser = r.sshUser;
      if (r.sshPassword) f.sshPassword = r.sshPassword;
      if (r.sudoPassword) f.sudoPassword = r.sudoPassword;
      if (r.domain) f.domain = r.domain;
    }
    notify('ok', t('ipchange.configImported'));
  }

  async function importServers() {
    try {
      takeServers(await api.ImportConfig());
    } catch (e) {
      if (noDialog(e) && pickFile) pickFile('servers');
      else notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  /** A file chosen in the page's own picker. */
  function importText(forWhat: PickedFor, content: string) {
    if (forWhat === 'config') return takeConfig(content);
    try {
      takeServers(parseConfigFile(content));
    } catch (e) {
      notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  return { setFilePicker, saveToFile, loadFromFile, exportServers, importServers, importText };
}
