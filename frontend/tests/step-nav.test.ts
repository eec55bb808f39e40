import { beforeEach, describe, expect, it } from 'vitest';
import { createApp, h } from 'vue';
import { installLanguage } from '@/composables/language';
import StepNav from '@/components/hub/StepNav.vue';

/** The bar as each step uses it: which buttons, in which order, with their class, text and state. */
function mount(props: Record<string, unknown>, skip = false) {
  const root = document.createElement('div');
  const events: string[] = [];
  const app = createApp({
    render: () =>
      h(
        StepNav,
        {
          ...props,
          onPrev: () => events.push('prev'),
          onNext: () => events.push('next'),
          onFinish: () => events.push('finish'),
        },
        skip
          ? { default: () => h('button', { class: 'ui-btn ui-warning ui-push', 'data-testid': 'skip' }, 'Skip') }
          : undefined,
      ),
  });
  installLanguage(app);
  app.mount(root);
  const buttons = [...root.querySelectorAll('button')].map((b) => ({
    id: b.dataset.testid,
    cls: b.className,
    text: b.textContent?.trim(),
    disabled: b.disabled,
  }));
  for (const b of root.querySelectorAll('button')) b.click();
  app.unmount();
  return { buttons, events };
}

const prev = (disabled: boolean) => ({ id: 'prev', cls: 'ui-btn ui-outline', text: 'Previous Step', disabled });
const next = (disabled: boolean, text = 'Next Step', cls = 'ui-btn ui-primary ui-push') => ({
  id: 'next',
  cls,
  text,
  disabled,
});

describe('StepNav', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['step 1: Next alone', { next: true }, false, [next(false)]],
    ['step 1 unfilled: an absent Previous is not a closed one', { next: false }, false, [next(true)]],
    ['steps 2 and 4', { prev: true, next: false }, false, [prev(false), next(true)]],
    ['busy', { prev: false, next: false }, false, [prev(true), next(true)]],
    [
      'step 3 closed: the skip between, Next says so',
      { prev: true, next: false, nextAvailability: true },
      true,
      [
        prev(false),
        { id: 'skip', cls: 'ui-btn ui-warning ui-push', text: 'Skip', disabled: false },
        next(true, 'Next Step (not available)', 'ui-btn ui-primary'),
      ],
    ],
    [
      'step 3 open',
      { prev: true, next: true, nextAvailability: true },
      true,
      [
        prev(false),
        { id: 'skip', cls: 'ui-btn ui-warning ui-push', text: 'Skip', disabled: false },
        next(false, 'Next Step (available)', 'ui-btn ui-primary'),
      ],
    ],
    [
      'step 5: Finish alone',
      { finish: true },
      false,
      [{ id: 'finish', cls: 'ui-btn ui-primary ui-push', text: 'Finish & Back to Start', disabled: false }],
    ],
  ])('%s', (_, props, skip, want) => {
    expect(mount(props, skip).buttons).toEqual(want);
  });

  it('reports each open button as its own event, none for a closed one', () => {
    expect(mount({ prev: true, next: true }).events).toEqual(['prev', 'next']);
    expect(mount({ prev: true, next: false }).events).toEqual(['prev']);
    expect(mount({ finish: true }).events).toEqual(['finish']);
  });
});
