// The page bridge: the page side of the shell's commands. Defines `ostrelDesktop` and `OstrelAuth`
// for the web office and `__ostrelShell` for the shell. Runs in the top frame only, before any
// script of the page.
(() => {
  if (window !== window.top || 'ostrelDesktop' in window) return;

  // Taken once, now, so that a page script cannot swap the channel later.
  const ipc = window.__OSTREL_IPC__;
  const invoke = ipc && typeof ipc.invoke === 'function' ? ipc.invoke.bind(ipc) : null;

  const IS_MAC = String(navigator.platform || '').includes('Mac');

  const slots = {
    open: {handler: null, queue: []},
    whatsnew: {handler: null, queue: []},
    update: {handler: null, queue: []},
  };
  let closeHandler = null;

  // Async, so that a throwing invoke still ends in a rejected promise.
  async function inv(command, args = {}, options) {
    if (!invoke) throw 'bridge';
    return invoke(command, args, options);
  }
  const fire = (command, args) => {
    inv(command, args).catch(() => {});
  };

  const toBuf = (b) => (b instanceof ArrayBuffer ? b : new Uint8Array(b).buffer);
  const tok = (t) => (typeof t === 'string' && /^[0-9a-f]{32}$/.test(t) ? t : null);
  const str = (v, n) => (typeof v === 'string' ? v.slice(0, n) : '');
  const cnt = (n) =>
      typeof n === 'number' && Number.isFinite(n) && n >= 0 ? Math.min(Math.floor(n), 1000) : 0;
  const isObj = (v) => v !== null && typeof v === 'object';

  const give = (slot, event) => {
    if (slot.handler) {
      slot.handler(event);
    } else {
      slot.queue.push(event);
    }
  };
  const on = (slot) => (fn) => {
    if (typeof fn !== 'function') return;
    slot.handler = fn;
    for (const event of slot.queue.splice(0)) fn(event);
  };

  const openResult = (r) => isObj(r) ?
      {
        ok: Boolean(r.ok),
        opened: cnt(r.opened),
        focused: cnt(r.focused),
        failed: cnt(r.failed),
        reason: str(r.reason, 40),
      } :
      {ok: false, opened: 0, focused: 0, failed: 0, reason: 'bridge'};

  const saveResult = (r) => isObj(r) ?
      {ok: Boolean(r.ok), name: str(r.name, 260), reason: str(r.reason, 40), token: tok(r.token)} :
      {ok: false, name: '', reason: 'bridge', token: null};

  // A view over the caller's own bytes: the document is never copied on its way out.
  const asU8 = (b) => {
    if (b instanceof Uint8Array) return b;
    if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
    return new Uint8Array(b);
  };

  async function sendBytes(command, bytes, token, name, copyOnly) {
    try {
      const headers = {
        'x-token': tok(token) || '',
        'x-name': encodeURIComponent(String(name || '')),
        'x-copy-only': copyOnly === true ? '1' : '',
      };
      return saveResult(await inv(command, asU8(bytes), {headers}));
    } catch {
      return saveResult(null);
    }
  }

  const authShape = (r) => {
    if (!isObj(r)) return null;
    if (r.signedIn) {
      const u = r.user;
      const user = isObj(u) ?
          {name: str(u.name, 100), email: str(u.email, 200), provider: str(u.provider, 20)} :
          null;
      return {signedIn: true, user};
    }
    const providers = Array.isArray(r.providers) ?
        r.providers.filter((p) => typeof p === 'string').slice(0, 4) :
        [];
    return {signedIn: false, providers, error: str(r.error, 20)};
  };

  window.__ostrelShell = {
    push(kind, m) {
      if (kind === 'open') {
        if (!m || typeof m.name !== 'string') return;
        const {name, token} = m;
        inv('shell_open_bytes', {id: m.id})
            .then(
                (bytes) => give(slots.open, {name, bytes: toBuf(bytes), token: tok(token)}),
                () => {});  // Already fetched or not ours: nothing to show.
      } else if (kind === 'whatsnew') {
        give(slots.whatsnew, {
          all: Boolean(m && m.all),
          since: m && typeof m.since === 'string' ? m.since.slice(0, 32) : null,
        });
      } else if (kind === 'update') {
        if (!m || typeof m.phase !== 'string') return;
        give(slots.update, {
          phase: m.phase,
          version: str(m.version, 32),
          notes: str(m.notes, 2000),
          percent: typeof m.percent === 'number' && Number.isFinite(m.percent) ? m.percent : 0,
          message: str(m.message, 200),
        });
      }
    },

    closeCheck(id) {
      if (typeof id !== 'string' || !/^[0-9a-f]{16}$/.test(id)) return;
      // The acknowledgement tells the shell to wait for as long as the page needs.
      fire('shell_close_ack', {id});
      const answer = (v) => fire('shell_close_answer', {id, ok: v === true});
      if (!closeHandler) return answer(true);
      let result;
      try {
        result = closeHandler();
      } catch {
        return answer(false);
      }
      Promise.resolve(result).then(answer, () => answer(false));
    },

    // Lets the web office's own drop overlay follow files dragged in from the desktop.
    dragState(on) {
      try {
        const dataTransfer = new DataTransfer();
        dataTransfer.items.add(new File([], 'x'));
        document.documentElement.dispatchEvent(new DragEvent(
            on ? 'dragenter' : 'dragend', {bubbles: true, cancelable: true, dataTransfer}));
      } catch {
        // Only a visual hint: an engine without these constructors shows no overlay.
      }
    },
  };

  const desktop = {
    storeManaged: '__OO_STORE_MANAGED__' === 'yes',
    onOpenFile: on(slots.open),
    onWhatsNew: on(slots.whatsnew),
    onUpdate: on(slots.update),

    updateAction(a) {
      if (['download', 'later', 'restart', 'check'].includes(a)) {
        fire('shell_update_action', {action: a});
      }
    },

    print() {
      return new Promise((resolve, reject) => {
        let blurred = false;
        let timer = null;
        const onBlur = () => {
          blurred = true;
        };
        const settle = (fn, value) => {
          window.removeEventListener('blur', onBlur);
          if (timer !== null) clearInterval(timer);
          fn(value);
        };
        window.addEventListener('blur', onBlur);
        inv('shell_print').then((r) => {
          const result = {ok: Boolean(r && r.ok), reason: str(r && r.reason, 100)};
          if (IS_MAC || !result.ok) return settle(resolve, result);
          // Off macOS the print dialog may still be up when the command answers: wait until
          // the window has its focus back from it.
          const start = Date.now();
          timer = setInterval(() => {
            const waited = Date.now() - start;
            if ((document.hasFocus() && (blurred || waited > 2500)) || waited > 600000) {
              settle(resolve, result);
            }
          }, 300);
        }, (err) => settle(reject, err));
      });
    },

    async pickFile() {
      try {
        const a = await inv('shell_pick_file');
        if (!a || !a.ok || typeof a.name !== 'string') {
          return {ok: false, reason: str(a && a.reason, 40) || 'bridge'};
        }
        const bytes = await inv('shell_open_bytes', {id: a.id});
        return {ok: true, name: a.name, bytes: toBuf(bytes), token: tok(a.token)};
      } catch {
        return {ok: false, reason: 'bridge'};
      }
    },

    logOpenFailure(record) {
      return inv('shell_log_open_failure', {record}).catch(() => {});
    },

    saveFile(token, bytes, name) {
      return sendBytes('shell_save_file', bytes, token, name);
    },

    saveAs(bytes, suggestedName, token, copyOnly) {
      return sendBytes('shell_save_as', bytes, token, suggestedName, copyOnly);
    },

    pickFiles() {
      return inv('shell_pick_files').then(openResult, () => openResult(null));
    },

    // The page cannot know the paths of dropped files; the shell opens desktop drops itself.
    async openFiles() {
      return {ok: false, opened: 0, focused: 0, failed: 0, reason: 'no-path'};
    },

    docState(s) {
      const st = s || {};
      fire(
          'shell_doc_state',
          {hasDoc: Boolean(st.hasDoc), name: str(st.name, 200), token: tok(st.token)});
    },

    appVersion() {
      return inv('shell_app_version')
          .then(
              (v) => (typeof v === 'string' && /^\d+\.\d+\.\d+/.test(v) ? v.slice(0, 32) : null),
              () => null);
    },

    setLanguage(lang) {
      if (typeof lang === 'string' && /^(ko|en)$/.test(lang)) fire('shell_set_language', {lang});
    },

    shell: 'ostrel-webkitgtk',

    onCloseRequest(fn) {
      if (typeof fn === 'function') closeHandler = fn;
    },

    async fileToken() {
      return null;
    },
  };

  const auth = {
    session() {
      return inv('shell_auth', {op: 'session'}).then(authShape);
    },
    start(p) {
      return inv('shell_auth', {op: 'start', provider: String(p)}).then(authShape);
    },
    async logout() {
      await inv('shell_auth', {op: 'logout'});
    },
  };

  Object.defineProperty(window, 'ostrelDesktop', {value: Object.freeze(desktop)});
  Object.defineProperty(window, 'OstrelAuth', {value: Object.freeze(auth)});
})();
