import assert from 'node:assert/strict';
import {ReadableStream} from 'node:stream/web';
import {describe, test} from 'node:test';

import {bareReadableStream, makePage, plain, polyfillText} from './fake-page.mjs';

// A stream class of a page that has run the polyfill.
function polyfilled() {
  const Stream = bareReadableStream();
  makePage({ReadableStream: Stream}).run(polyfillText);
  return Stream;
}

// A stream of the given chunks that records cancellation; cancelError makes cancel fail.
function chunks(Stream, items, {cancelError} = {}) {
  const log = {cancelled: []};
  const stream = new Stream({
    start(c) {
      items.forEach((i) => c.enqueue(i));
    },
    pull() {},  // Never closes by itself unless asked to below.
    cancel(reason) {
      log.cancelled.push(reason);
      if (cancelError) throw cancelError;
    },
  });
  return {stream, log};
}

describe('polyfill', () => {
  test('adds values and async iteration only where missing', () => {
    const Stream = polyfilled();
    const vals = Object.getOwnPropertyDescriptor(Stream.prototype, 'values');
    const iter = Object.getOwnPropertyDescriptor(Stream.prototype, Symbol.asyncIterator);
    assert.equal(typeof vals.value, 'function');
    assert.equal(iter.value, vals.value);
    for (const d of [vals, iter]) {
      assert.deepEqual([d.writable, d.configurable, d.enumerable], [true, true, false]);
    }
  });

  test('leaves an engine that already iterates streams alone, and one without streams', () => {
    const before = Object.getOwnPropertyDescriptor(ReadableStream.prototype, Symbol.asyncIterator);
    makePage({ReadableStream}).run(polyfillText);
    assert.deepEqual(
        Object.getOwnPropertyDescriptor(ReadableStream.prototype, Symbol.asyncIterator), before);
    assert.doesNotThrow(() => makePage({}).run(polyfillText));
  });

  test('for-await reads every chunk and then frees the stream', async () => {
    const Stream = polyfilled();
    const stream = new Stream({
      start(c) {
        ['a', 'b', 'c'].forEach((x) => c.enqueue(x));
        c.close();
      },
    });
    const seen = [];
    for await (const chunk of stream) seen.push(chunk);
    assert.deepEqual(seen, ['a', 'b', 'c']);
    assert.equal(stream.locked, false);
  });

  test('an erroring stream ends the loop with its error and frees the stream', async () => {
    const Stream = polyfilled();
    const boom = new Error('boom');
    const stream = new Stream({
      start(c) {
        c.enqueue(1);
      },
      pull(c) {
        c.error(boom);
      },
    });
    const seen = [];
    await assert.rejects(async () => {
      for await (const chunk of stream) seen.push(chunk);
    }, boom);
    assert.deepEqual(seen, [1]);
    assert.equal(stream.locked, false);
  });

  describe('leaving the loop early', () => {
    const cases = [
      {name: 'for-await', iterate: (s) => s, cancelled: 1},
      {name: 'values()', iterate: (s) => s.values(), cancelled: 1},
      {name: 'preventCancel', iterate: (s) => s.values({preventCancel: true}), cancelled: 0},
    ];
    for (const c of cases) {
      test(`${c.name}: break ${c.cancelled ? 'cancels' : 'keeps'} the stream`, async () => {
        const Stream = polyfilled();
        const {stream, log} = chunks(Stream, ['x', 'y']);
        for await (const chunk of c.iterate(stream)) {
          assert.equal(chunk, 'x');
          break;
        }
        assert.equal(log.cancelled.length, c.cancelled);
        assert.equal(stream.locked, false);
        if (!c.cancelled) {
          const reader = stream.getReader();
          assert.deepEqual(await reader.read(), {done: false, value: 'y'});
        }
      });
    }

    test('a failing cancel rejects and keeps the lock', async () => {
      const Stream = polyfilled();
      const err = new Error('cancel failed');
      const {stream} = chunks(Stream, ['x'], {cancelError: err});
      await assert.rejects(async () => {
        for await (const _ of stream) break;
      }, err);
      assert.equal(stream.locked, true);
    });

    test('after the end, next and return answer done without touching the stream', async () => {
      const Stream = polyfilled();
      const {stream, log} = chunks(Stream, ['x']);
      const it = stream.values();
      await it.return('r');
      assert.deepEqual(plain(await it.next()), {done: true, value: undefined});
      assert.deepEqual(plain(await it.return(7)), {done: true, value: 7});
      assert.equal(log.cancelled.length, 1);
      assert.equal(log.cancelled[0], 'r');
    });
  });
});
