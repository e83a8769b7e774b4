// In-memory stand-ins for the page's IndexedDB and local storage, with the few operations the
// import script uses. Requests answer asynchronously, a transaction completes once its requests
// have run and no new one came, and values are stored as structured clones, as in a browser.

const later = (fn) => setImmediate(fn);

class Transaction {
  constructor(db, names, failPut) {
    this.db = db;
    this.names = new Set(names);
    this.failPut = failPut;
    this.pending = 0;
    this.finished = false;
    this.error = null;
    this.oncomplete = this.onerror = this.onabort = null;
    this.settle();
  }
  objectStore(name) {
    if (!this.names.has(name)) throw new Error(`NotFoundError: ${name} is not in the transaction`);
    const store = this.db.stores.get(name);
    const tx = this;
    return {
      count: (key) => tx.request(() => (store.data.has(key) ? 1 : 0)),
      put(value, key) {
        const k = store.keyPath ? value[store.keyPath] : key;
        if (tx.failPut && tx.failPut(name, k))
          return tx.request(() => {
            throw new Error('QuotaExceededError');
          });
        return tx.request(() => {
          store.data.set(k, structuredClone(value));
          return k;
        });
      },
    };
  }
  request(run) {
    const request = {result: undefined, error: null, onsuccess: null, onerror: null};
    this.pending++;
    later(() => {
      this.pending--;
      if (this.finished) return;
      try {
        request.result = run();
        if (request.onsuccess) request.onsuccess();
      } catch (e) {
        request.error = e;
        this.error = e;
        if (request.onerror) request.onerror();
        this.finish('error');
        return;
      }
      this.settle();
    });
    return request;
  }
  // Completes when nothing is left to run, one turn after the last request.
  settle() {
    later(() => {
      if (!this.finished && this.pending === 0) this.finish('complete');
    });
  }
  finish(how) {
    this.finished = true;
    if (how === 'complete') {
      if (this.oncomplete) this.oncomplete();
    } else {
      if (this.onerror) this.onerror();
      if (this.onabort) this.onabort();
    }
  }
}

// failOpen(name): true makes opening that database fail; failPut(store, key): true makes that
// write fail and abort its transaction.
export function fakeIndexedDB({failOpen, failPut} = {}) {
  const databases = new Map();
  const database = (name) => {
    const db = databases.get(name);
    return {
      objectStoreNames: {contains: (store) => db.stores.has(store)},
      createObjectStore(store, options) {
        db.stores.set(store, {keyPath: options && options.keyPath, data: new Map()});
      },
      transaction: (names, mode) => new Transaction(
          db, Array.isArray(names) ? names : [names], mode === 'readwrite' && failPut),
      close() {
        db.closed++;
      },
    };
  };
  return {
    databases,
    // The stored records of a store as [key, value] pairs.
    entries: (name, store) => [...(databases.get(name)?.stores.get(store)?.data || [])],
    open(name) {
      const request =
          {result: null, error: null, onupgradeneeded: null, onsuccess: null, onerror: null};
      later(() => {
        if (failOpen && failOpen(name)) {
          request.error = new Error('UnknownError');
          if (request.onerror) request.onerror();
          return;
        }
        const created = !databases.has(name);
        if (created) databases.set(name, {version: 1, stores: new Map(), closed: 0});
        request.result = database(name);
        if (created && request.onupgradeneeded) request.onupgradeneeded();
        if (request.onsuccess) request.onsuccess();
      });
      return request;
    },
  };
}

export function fakeLocalStorage(initial = {}, {refuse = () => false} = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem(key, value) {
      if (refuse(key)) throw new Error('QuotaExceededError');
      items.set(key, String(value));
    },
  };
}
