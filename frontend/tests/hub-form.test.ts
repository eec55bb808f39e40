// The wizard's form: what is stored and read back, the ports sent, and when each Next opens.
import { beforeEach, describe, expect, it } from 'vitest';
import { createApp, nextTick } from 'vue';
import {
  FORM_KEY,
  canGoNext,
  defaultForm,
  hubConnection,
  loadForm,
  orvServer,
  storedCopy,
  type HubForm,
  type Progress,
} from '@/hub/form';

const full: HubForm = {
  orvHost: '198.51.100.10',
  orvPort: 2222,
  orvUser: 'operator',
  orvPassword: "Op $ecret'd & 42",
  orvSudoPassword: 'Sudo-9 x',
  hubInternalIP: '198.18.0.20',
  hubUser: 'root',
  hubPassword: 'hub-pass',
  hubPort: 22,
  sbcInternalIP: '198.18.0.11',
  installPackageURL: 'http://198.18.0.12:8000/pkg/hub-package.tar.gz',
  installPackageSHA256: '',
  disk1: '/dev/loop5',
  disk2: '/dev/loop6',
  regionKey: 'lab-r1',
  authCode: "AC-7f3'x9",
  snPrefix: 'lab-r1-pbxhub-a-1',
};

describe('stored copy', () => {
  it('holds every field but the two passwords and the authorisation code', () => {
    const stored = JSON.parse(storedCopy(full));
    expect(Object.keys(stored).sort()).toEqual(
      Object.keys(full)
        .filter((k) => !['orvPassword', 'orvSudoPassword', 'hubPassword', 'authCode'].includes(k))
        .sort(),
    );
    const text = storedCopy(full);
    for (const secret of [full.orvPassword, full.orvSudoPassword, full.hubPassword, full.authCode])
      expect(text).not.toContain(secret);
  });

  it('gives the whole form back, secrets empty', () => {
    expect(loadForm(storedCopy(full))).toEqual({
      ...full,
      orvPassword: '',
      orvSudoPassword: '',
      hubPassword: '',
      authCode: '',
    });
  });

  it.each([
    ['nothing stored', null],
    ['not JSON', '{"orvHost": "1.2.3.4"'],
    ['JSON but not an object', '["198.51.100.10"]'],
    ['null', 'null'],
    ['a number', '42'],
  ])('%s: the defaults', (_, stored) => {
    expect(loadForm(stored)).toEqual(defaultForm());
  });

  it('takes a stored value only when present and not empty, a port only when not zero', () => {
    const form = loadForm(
      JSON.stringify({
        orvHost: '10.1.1.1',
        orvUser: '',
        hubUser: 7,
        orvPort: 0,
        hubPort: '',
        disk1: null,
        sbcInternalIP: '10.2.2.2',
      }),
    );
    expect(form).toEqual({ ...defaultForm(), orvHost: '10.1.1.1', sbcInternalIP: '10.2.2.2' });
    expect(form.orvUser).toBe('root');
    expect(form.orvPort).toBe(22);
    expect(form.hubPort).toBe(22);
  });

  it('never reads a secret from storage, even one written there by something else', () => {
    const form = loadForm(JSON.stringify({ orvPassword: 'p1', hubPassword: 'p2', authCode: 'c', orvHost: 'h' }));
    expect([form.orvPassword, form.hubPassword, form.authCode, form.orvHost]).toEqual(['', '', '', 'h']);
  });
});

describe('ports', () => {
  // what an emptied or odd number field holds
  it.each([
    ['' as unknown as number, 22],
    [0, 22],
    [Number.NaN, 22],
    ['2222' as unknown as number, 2222],
    [2200, 2200],
  ])('%j is sent as %i and stored as such', (port, want) => {
    const form = { ...full, orvPort: port, hubPort: port };
    expect(orvServer(form).sshPort).toBe(want);
    expect(hubConnection(form).HubPort).toBe(want);
    expect(hubConnection(form).ORVConfig.sshPort).toBe(want);
    const stored = JSON.parse(storedCopy(form));
    expect([stored.orvPort, stored.hubPort]).toEqual([want, want]);
  });
});

describe('records', () => {
  it('the ORV server and the Hub connection; the configuration file adds SBC, region and code', () => {
    expect(orvServer(full)).toEqual({
      type: 'cm',
      publicIP: '198.51.100.10',
      privateIP: '198.51.100.10',
      domain: '',
      netmask: '',
      sshPort: 2222,
      sshUser: 'operator',
      sshPassword: full.orvPassword,
      sudoPassword: full.orvSudoPassword,
    });
    expect('sudoPassword' in orvServer({ ...full, orvSudoPassword: '' })).toBe(false);
    const plain = hubConnection(full);
    expect([plain.SBCInternalIP, plain.RegionKey, plain.AuthCode]).toEqual(['', '', '']);
    const forFile = hubConnection(full, true);
    expect([forFile.SBCInternalIP, forFile.RegionKey, forFile.AuthCode]).toEqual([
      '198.18.0.11',
      'lab-r1',
      full.authCode,
    ]);
    expect([forFile.HubInternalIP, forFile.HubUser, forFile.HubPassword, forFile.HubPort]).toEqual([
      '198.18.0.20',
      'root',
      'hub-pass',
      22,
    ]);
  });
});

describe('Next', () => {
  const idle: Progress = { fetched: false, configCreated: false, busy: false };

  it('step 1 needs the three ORV fields, the three Hub fields and the SBC address', () => {
    expect(canGoNext(0, full, idle)).toBe(true);
    for (const field of [
      'orvHost',
      'orvUser',
      'orvPassword',
      'hubInternalIP',
      'hubUser',
      'hubPassword',
      'sbcInternalIP',
    ] as const) {
      expect(canGoNext(0, { ...full, [field]: '' }, idle), `${field} empty`).toBe(false);
      expect(canGoNext(0, { ...full, [field]: '  ' }, idle), `${field} blanks`).toBe(false);
    }
    // neither the ports nor the later fields count
    expect(
      canGoNext(0, { ...full, orvPort: '' as unknown as number, installPackageURL: '', regionKey: '' }, idle),
    ).toBe(true);
  });

  it.each([
    [1, { fetched: false, configCreated: true, busy: false }, false],
    [1, { fetched: true, configCreated: false, busy: true }, false],
    [1, { fetched: true, configCreated: false, busy: false }, true],
    [2, { fetched: true, configCreated: false, busy: false }, false],
    [2, { fetched: true, configCreated: true, busy: true }, false],
    [2, { fetched: false, configCreated: true, busy: false }, true],
    [3, { fetched: false, configCreated: false, busy: true }, false],
    [3, idle, true],
    [4, { fetched: true, configCreated: true, busy: false }, false],
  ])('step %i with %j: %s', (step, progress, want) => {
    expect(canGoNext(step, full, progress)).toBe(want);
  });

  it('step 4 needs the address of the package and both disks', () => {
    for (const field of ['installPackageURL', 'disk1', 'disk2'] as const) {
      expect(canGoNext(3, { ...full, [field]: ' ' }, idle), field).toBe(false);
    }
  });
});

describe('the wizard in the page', () => {
  beforeEach(() => localStorage.clear());

  async function mountWizard() {
    const { installLanguage } = await import('@/composables/language');
    const { default: HubWizard } = await import('@/components/hub/HubWizard.vue');
    const el = document.createElement('div');
    document.body.append(el);
    const app = createApp(HubWizard);
    installLanguage(app);
    app.mount(el);
    return { el, unmount: () => (app.unmount(), el.remove()) };
  }

  function type(el: Element, testid: string, value: string) {
    const input = el.querySelector<HTMLInputElement>(`[data-testid="${testid}"]`)!;
    input.value = value;
    input.dispatchEvent(new Event('input'));
  }
  const stored = () => JSON.parse(localStorage.getItem(FORM_KEY) ?? 'null');
  const button = (el: Element, testid: string) => el.querySelector<HTMLButtonElement>(`[data-testid="${testid}"]`)!;

  it('stores each change without the passwords, and opens the buttons as the fields fill', async () => {
    const { el, unmount } = await mountWizard();
    expect(button(el, 'test-orv').disabled).toBe(true);
    type(el, 'orv-host', '198.51.100.10');
    type(el, 'orv-password', 'secret-1');
    await nextTick();
    expect(stored().orvHost).toBe('198.51.100.10');
    expect(button(el, 'test-orv').disabled).toBe(false);
    expect(button(el, 'test-hub').disabled).toBe(true);
    type(el, 'hub-ip', '198.18.0.20');
    type(el, 'hub-password', 'secret-2');
    await nextTick();
    expect(button(el, 'test-hub').disabled).toBe(false);
    expect(button(el, 'next').disabled).toBe(true);
    type(el, 'sbc-ip', '198.18.0.11');
    type(el, 'orv-port', '');
    await nextTick();
    expect(button(el, 'next').disabled).toBe(false);
    expect(stored().orvPort).toBe(22);
    expect(localStorage.getItem(FORM_KEY)).not.toMatch(/secret-/);
    unmount();
  });

  it('comes back from storage without passwords, its buttons closed until they are typed again', async () => {
    localStorage.setItem(FORM_KEY, storedCopy({ ...full, orvPort: 0 as number }));
    const { el, unmount } = await mountWizard();
    const value = (id: string) => el.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)!.value;
    expect([value('orv-host'), value('orv-port'), value('orv-user'), value('hub-ip'), value('sbc-ip')]).toEqual([
      '198.51.100.10',
      '22',
      'operator',
      '198.18.0.20',
      '198.18.0.11',
    ]);
    expect([value('orv-password'), value('hub-password')]).toEqual(['', '']);
    expect([button(el, 'test-orv').disabled, button(el, 'test-hub').disabled, button(el, 'next').disabled]).toEqual([
      true,
      true,
      true,
    ]);
    type(el, 'orv-password', 'x');
    type(el, 'hub-password', 'y');
    await nextTick();
    expect([button(el, 'test-orv').disabled, button(el, 'test-hub').disabled, button(el, 'next').disabled]).toEqual([
      false,
      false,
      false,
    ]);
    unmount();
  });

  it('forgets the host-name prefix when the Hub address changes', async () => {
    localStorage.setItem(FORM_KEY, storedCopy(full));
    const { el, unmount } = await mountWizard();
    await nextTick();
    expect(stored().snPrefix).toBe('lab-r1-pbxhub-a-1');
    type(el, 'hub-ip', '198.18.0.21');
    await nextTick();
    expect(stored().snPrefix).toBe('');
    expect(stored().regionKey).toBe('lab-r1');
    unmount();
  });
});
