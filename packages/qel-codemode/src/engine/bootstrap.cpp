/*
 * Holds the JavaScript that gives a script its tools, print and console globals and ties them to
 * the native functions passed in. A tool call gets a token from start and parks its promise's
 * resolve and reject in the pending map under that token. The settle function, which the installer
 * returns, later takes that entry out and finishes the promise. Settling also records an object
 * result in the weak map finalized with its error flag and token, and emitTool, resultTool and
 * releaseTool look there, so a look-alike object built by the script is not taken for a finished
 * result.
 */
#include "bootstrap.hpp"

namespace qel::codemode {

// Written for a hostile script: every built-in it relies on is captured
// before the script runs, functions that run later loop by index and store
// into prototype-less objects (no inherited setter or iterator is reached),
// and everything exposed is frozen.
std::string_view bootstrap_source() {
  // Token 0 in a finalized entry marks a result parsed from its payload; another token marks a
  // large one, whose receipt loads on first field read and, on later reads, still calls
  // readReference with false before giving the cached value. Settle ignores a token it does not
  // find, so a second settle does nothing. Picked indices go into prototype-less arrays, so
  // stringify meets no inherited toJSON: for a large result, indices 0 and 2 are sent as "[0,2]".
  // Bad indices are reported through emit before the throw, even if the script catches it. Catalog
  // tools named like a built-in member are skipped, so tools.call keeps its meaning.
  return R"JS((function (start, log, emit, select, referenceOps, catalogJSON) {
  'use strict';
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const StringOf = String;
  const ErrorOf = Error;
  const PromiseOf = Promise;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const setPrototypeOf = Object.setPrototypeOf;
  const ownKeys = Object.keys;
  const create = Object.create;
  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const weakGet = WeakMap.prototype.get;
  const weakSet = WeakMap.prototype.set;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const emitReference = referenceOps.emit;
  const readReference = referenceOps.read;
  const releaseReference = referenceOps.release;
  const selectReference = referenceOps.select;
  const global = globalThis;
  const pending = new Map();
  const finalized = new WeakMap();
  const catalog = parse(catalogJSON);
  const FIELDS = freeze(['content', 'details', 'usage', 'addedToolNames', 'terminate']);

  function bareArray() {
    const array = [];
    setPrototypeOf(array, null);
    return array;
  }
  function own(object, key) {
    return apply(hasOwn, object, [key]) ? object[key] : undefined;
  }
  function provenanceOf(value) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return undefined;
    return apply(weakGet, finalized, [value]);
  }
  function quietly(native, a, b) {
    try { native(a, b); } catch (ignored) { }
  }
  function rejected(text) {
    return new PromiseOf(function (resolve, reject) { reject(new ErrorOf(text)); });
  }
  function deepFreeze(value) {
    const work = create(null);
    let count = 0;
    work[count++] = value;
    for (let i = 0; i < count; i++) {
      const item = work[i];
      const keys = ownKeys(item);
      for (let k = 0; k < keys.length; k++) {
        const inner = item[keys[k]];
        if (inner !== null && typeof inner === 'object') work[count++] = inner;
      }
      freeze(item);
    }
    return value;
  }
  function makeReceipt(token) {
    let loaded;
    let hasLoaded = false;
    function load() {
      if (hasLoaded) {
        readReference(token, false);
      } else {
        loaded = deepFreeze(parse(readReference(token, true)));
        hasLoaded = true;
      }
      return loaded;
    }
    const receipt = create(null);
    for (let i = 0; i < FIELDS.length; i++) {
      const field = FIELDS[i];
      const getter = create(null);
      getter.get = freeze(function () {
        const value = load();
        return value !== null && typeof value === 'object' ? own(value, field) : undefined;
      });
      getter.enumerable = true;
      getter.configurable = false;
      defineProperty(receipt, field, getter);
    }
    return freeze(receipt);
  }

  function callTool(name, args) {
    if (typeof name !== 'string') return rejected('tool name must be a string');
    if (args === null || typeof args !== 'object' || isArray(args)) {
      return rejected('tool arguments must be an object');
    }
    return new PromiseOf(function (resolve, reject) {
      const token = start(name, stringify(args));
      apply(mapSet, pending, [token, { resolve: resolve, reject: reject }]);
    });
  }
  function normaliseIndices(indices) {
    if (indices === undefined || indices === null) return null;
    if (!isArray(indices)) throw new ErrorOf('indices must be an array');
    const length = indices.length;
    if (!isInteger(length) || length < 0 || length > 128) {
      throw new ErrorOf('indices require at most 128 integers');
    }
    const copy = bareArray();
    for (let i = 0; i < length; i++) {
      const index = indices[i];
      if (!isInteger(index) || index < 0) throw new ErrorOf('invalid content index');
      copy[i] = index;
    }
    return freeze(copy);
  }
  function emitTool(value, indices) {
    const provenance = provenanceOf(value);
    const large = provenance !== undefined && provenance.token !== 0;
    let chosen;
    try {
      chosen = normaliseIndices(indices);
    } catch (error) {
      if (large) quietly(emitReference, provenance.token, 'invalid emitted indices');
      else quietly(emit, 'invalid emitted indices');
      throw error;
    }
    if (large) {
      let text = 'null';
      if (chosen !== null) {
        text = '[';
        for (let i = 0; i < chosen.length; i++) text += (i === 0 ? '' : ',') + stringify(chosen[i]);
        text += ']';
      }
      return emitReference(provenance.token, text);
    }
    let text;
    try {
      let source = value;
      if (chosen !== null) {
        const from = isArray(value) ? value
          : (value !== null && typeof value === 'object' ? value.content : undefined);
        if (!isArray(from)) throw new ErrorOf('indices require a content array');
        const picked = bareArray();
        for (let i = 0; i < chosen.length; i++) {
          if (chosen[i] >= from.length) throw new ErrorOf('invalid content index');
          picked[i] = from[chosen[i]];
        }
        source = picked;
      }
      text = stringify(source);
    } catch (error) {
      quietly(emit, 'invalid emitted JSON');
      throw error;
    }
    return emit(text === undefined ? 'invalid emitted JSON' : text);
  }
  function resultTool(value) {
    const provenance = provenanceOf(value);
    if (provenance === undefined) return select('invalid native result selection', false);
    if (provenance.token !== 0) return selectReference(provenance.token);
    let text;
    try {
      text = stringify({ content: value.content, details: value.details });
    } catch (error) {
      quietly(select, 'invalid native result selection', false);
      throw error;
    }
    if (text === undefined) return select('invalid native result selection', false);
    return select(text, provenance.isError);
  }
  function releaseTool(value) {
    const provenance = provenanceOf(value);
    if (provenance === undefined) throw new ErrorOf('tools.release requires a native result');
    return releaseReference(provenance.token);
  }
  function listTools() {
    return parse(catalogJSON);
  }
  function render(values) {
    let text = '';
    for (let i = 0; i < values.length; i++) {
      const value = values[i];
      let piece;
      if (typeof value === 'string') {
        piece = value;
      } else {
        const json = stringify(value);
        piece = json === undefined ? StringOf(value) : json;
      }
      text += (i === 0 ? '' : ' ') + piece;
    }
    return text;
  }
  function logger(level) {
    return freeze(function () { log(level, render(arguments)); });
  }

  const tools = create(null);
  tools.call = freeze(callTool);
  tools.emit = freeze(emitTool);
  tools.result = freeze(resultTool);
  tools.release = freeze(releaseTool);
  tools.list = freeze(listTools);
  for (let i = 0; i < catalog.length; i++) {
    const name = catalog[i].name;
    if (typeof name !== 'string' || name === 'call' || name === 'list' || name === 'emit' ||
        name === 'result' || name === 'release') continue;
    tools[name] = freeze(function (args) { return callTool(name, args); });
  }
  const consoleObject = create(null);
  consoleObject.log = logger('log');
  consoleObject.info = logger('info');
  consoleObject.warn = logger('warn');
  consoleObject.error = logger('error');
  const fixed = { writable: false, enumerable: false, configurable: false };
  fixed.value = freeze(tools);
  defineProperty(global, 'tools', fixed);
  fixed.value = logger('print');
  defineProperty(global, 'print', fixed);
  fixed.value = freeze(consoleObject);
  defineProperty(global, 'console', fixed);

  return freeze(function settle(token, ok, payload, large) {
    const entry = apply(mapGet, pending, [token]);
    apply(mapDelete, pending, [token]);
    if (entry === undefined) return;
    let result;
    let message = 'finalized tool error; inspect error.result';
    if (large) {
      result = makeReceipt(token);
    } else {
      const parsed = parse(payload);
      if (ok) {
        result = parsed;
      } else {
        result = own(parsed, 'result');
        message = own(parsed, 'message');
      }
    }
    if (result !== null && typeof result === 'object') {
      apply(weakSet, finalized, [result, freeze({ isError: !ok, token: large ? token : 0 })]);
    }
    if (ok) {
      entry.resolve(result);
    } else {
      const error = new ErrorOf('tool returned isError: ' + message);
      const property = create(null);
      property.value = result;
      property.writable = true;
      property.configurable = true;
      defineProperty(error, 'result', property);
      entry.reject(error);
    }
  });
}))JS";
}

}  // namespace qel::codemode
