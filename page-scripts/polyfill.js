// The web-view stream polyfill: lets pages write `for await (const chunk of stream)` over a
// ReadableStream when the engine lacks async iteration of streams. Runs in every frame.
(() => {
  if (typeof ReadableStream === 'undefined') return;
  const proto = ReadableStream.prototype;
  if (typeof proto[Symbol.asyncIterator] === 'function') return;

  function values(options) {
    const reader = this.getReader();
    const preventCancel = Boolean(options && options.preventCancel);
    let done = false;
    return {
      next() {
        if (done) return Promise.resolve({done: true, value: undefined});
        return reader.read().then(
            (result) => {
              if (result.done) {
                done = true;
                reader.releaseLock();
              }
              return result;
            },
            (err) => {
              done = true;
              reader.releaseLock();
              throw err;
            });
      },
      // Called when a for-await loop is left early (break, return, throw).
      return (value) {
        if (done) return Promise.resolve({done: true, value});
        done = true;
        const cancelled = preventCancel ? Promise.resolve() : reader.cancel(value);
        return cancelled.then(() => {
          reader.releaseLock();
          return {done: true, value};
        });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  for (const key of ['values', Symbol.asyncIterator]) {
    Object.defineProperty(proto, key, {value: values, writable: true, configurable: true});
  }
})();
