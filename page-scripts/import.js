// The one-time import of the earlier edition's data: the recent documents, the drafts and the
// settings that it exported go into this page's IndexedDB databases and local storage, in the
// shapes the web office itself writes. Nothing already there is overwritten. Runs in the top frame
// only, before any script of the page; the shell hands the export to the first window that asks.
(() => {
  if (window !== window.top || typeof window.__ostrelMigrateImport !== 'undefined') return;

  // Taken once, now, as the bridge takes it.
  const ipc = window.__OSTREL_IPC__;
  const invoke = ipc && typeof ipc.invoke === 'function' ? ipc.invoke.bind(ipc) : null;

  const isObj = (v) => v !== null && typeof v === 'object';
  const list = (v) => (Array.isArray(v) ? v : []);
  const hasId = (v) => isObj(v) && typeof v.id === 'string';

  // A copy of the bytes in an ArrayBuffer of their exact length, or null.
  const copyBytes = (b) => {
    if (b instanceof ArrayBuffer) return b.slice(0);
    if (ArrayBuffer.isView(b)) return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
    return null;
  };

  const requestDone = (request) => new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const transactionDone = (tx) => new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('the transaction was aborted'));
  });

  // Opens a database at its current version; a new one gets its stores (name -> key path, or
  // null for keys given apart).
  const openDatabase = (name, stores) => new Promise((resolve, reject) => {
    const request = indexedDB.open(name);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const [store, keyPath] of Object.entries(stores)) {
        if (!db.objectStoreNames.contains(store)) {
          db.createObjectStore(store, keyPath ? {keyPath} : undefined);
        }
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });

  const holds = async (db, store, id) =>
      (await requestDone(db.transaction(store, 'readonly').objectStore(store).count(id))) > 0;

  // Writes a record and its bytes in one transaction.
  const putWithBytes = async (db, store, record, bytes, id) => {
    const tx = db.transaction([store, 'files'], 'readwrite');
    const done = transactionDone(tx);
    tx.objectStore(store).put(record);
    if (bytes) tx.objectStore('files').put(bytes, id);
    await done;
  };

  async function importExport(manifest, getBlob) {
    const counts = {recent: 0, drafts: 0, settings: 0, skipped: 0};
    const m = isObj(manifest) ? manifest : {};
    const fetchBytes = async (name) => {
      try {
        return copyBytes(await getBlob(name));
      } catch {
        return null;
      }
    };

    let db = await openDatabase('ostrel-office-recent', {items: 'id', files: null});
    try {
      for (const entry of list(m.recent)) {
        const item = isObj(entry) ? entry.item : null;
        if (!hasId(item) || await holds(db, 'items', item.id)) {
          counts.skipped++;
          continue;
        }
        const bytes = entry.blob ? await fetchBytes(entry.blob) : null;
        await putWithBytes(db, 'items', {...item, hasBytes: bytes !== null}, bytes, item.id);
        counts.recent++;
      }
    } finally {
      db.close();
    }

    db = await openDatabase('ostrel-office', {meta: 'id', files: null});
    try {
      for (const entry of list(m.drafts)) {
        const meta = isObj(entry) ? entry.meta : null;
        if (!hasId(meta) || await holds(db, 'meta', meta.id)) {
          counts.skipped++;
          continue;
        }
        const bytes = await fetchBytes(entry.blob);
        if (!bytes) {
          counts.skipped++;
          continue;
        }
        await putWithBytes(db, 'meta', meta, bytes, meta.id);
        counts.drafts++;
      }
    } finally {
      db.close();
    }

    const settings = isObj(m.settings) ? m.settings : {};
    for (const key of Object.keys(settings)) {
      const value = settings[key];
      if (!key.startsWith('ostrel-office.') || typeof value !== 'string') continue;
      try {
        if (localStorage.getItem(key) === null) {
          localStorage.setItem(key, value);
          counts.settings++;
        }
      } catch {
        // A full or refused storage skips the key.
      }
    }
    return counts;
  }

  window.__ostrelMigrateImport = importExport;

  if (window.__ostrelMigrateNoAuto || !invoke) return;
  (async () => {
    let text;
    try {
      text = await invoke('shell_migration_manifest', {});
    } catch {
      return;
    }
    if (typeof text !== 'string') return;
    let ok = false;
    try {
      const getBlob = async (name) => new Uint8Array(await invoke('shell_migration_blob', {name}));
      // The page may have put an import of its own in place of this one.
      await window.__ostrelMigrateImport(JSON.parse(text), getBlob);
      ok = true;
    } catch {
      // Reported below; the shell offers the import again at a later start.
    }
    try {
      await invoke('shell_migration_done', {ok});
    } catch {
      return;
    }
    if (ok) location.reload();
  })();
})();
