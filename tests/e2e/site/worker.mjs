// A module worker that imports a module of its own.
import {add} from './worker-dep.mjs';

self.postMessage({sum: add(2, 40), type: typeof importScripts});
