// Writes json_oracle_table.h: the results that the script statements of the JSON object give
// in a real ECMAScript engine, for the cases below. Run once with node when cases change:
//   node tests/script/json_oracle_gen.js > tests/script/json_oracle_table.h
// Every case runs in a fresh context holding the object's script library and globals; the
// statements are built from the same pieces as the native implementation documents.
'use strict';
const vm = require('vm');

const LIBRARY = `
function kind_of(v) { return Object.prototype.toString.call(v); }
function get__count(c) { return kind_of(c) == '[object Array]' ? c.length : 0; }
function get__name_All(a) {
  if (kind_of(a) != '[object Object]') return '';
  var names = [];
  for (var k in a) { if (typeof a[k] != 'function') names.push(k); }
  return names.join('\\r\\n');
}
function get__nodeValue(str_json, recursion) {
  for (var k in str_json) {
    var v = str_json[k], t = kind_of(v);
    if (t == '[object Object]' || t == '[object Array]') { if (recursion) get__nodeValue(v, recursion); }
    else if (t == '[object String]' || t == '[object Number]' || t == '[object Boolean]') str_all.push(v);
  }
  return str_all;
}
function get__extend(target, source) {
  if (kind_of(target) == '[object Array]') {
    for (var i = 0; i < source.length; i++) target.push(source[i]);
    return target;
  }
  for (var n in source) {
    var t = kind_of(target[n]);
    if (t == '[object String]' || t == '[object Number]' || t == '[object Boolean]' || t == '[object Undefined]')
      target[n] = source[n];
    else if (typeof target[n] == 'object' && target[n] !== null) target[n] = get__extend(target[n], source[n]);
  }
  return target;
}
`;
const INIT = "var da = {}, str_Code = String.fromCharCode(9216), str_reg = new RegExp(str_Code, 'g')";
const SEP = '[2020年7月20日20时0分0秒]';

// Local text: U+2400 reads back as a backslash; what GBK cannot hold (lone surrogates, characters
// beyond the BMP) reads as "?".
function local(s) {
  s = s.replace(/\u2400/g, '\\');
  let out = '';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    out += cp > 0xffff || (cp >= 0xd800 && cp <= 0xdfff) ? '?' : ch;
  }
  return out;
}

// The native reader turns a lone surrogate escape into "?" (what local text would show for it)
// instead of keeping it; the engine's parsed value is adjusted the same way.
function no_lone_surrogates(v) {
  const fix = (s) => s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '?');
  if (typeof v == 'string') return fix(v);
  if (Array.isArray(v)) return v.map(no_lone_surrogates);
  if (v && typeof v == 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[fix(k)] = no_lone_surrogates(v[k]);
    return o;
  }
  return v;
}
// Texts reach the object as local text, where a character beyond the BMP is already "?".
const as_local = (text) => text.replace(/[\u{10000}-\u{10FFFF}]/gu, '?');
const parse_json = (ctx, text) => vm.runInContext('(function (t, fix) { return fix(JSON.parse(t)); })', ctx)(as_local(text), no_lone_surrogates);

class Doc {
  constructor() {
    this.ctx = vm.createContext({});
    vm.runInContext(LIBRARY, this.ctx);
    vm.runInContext(INIT, this.ctx);
  }
  run(statement) {
    try { vm.runInContext(statement, this.ctx); return true; } catch (e) { return false; }
  }
  value(expr) {
    try { return { ok: true, v: vm.runInContext(expr, this.ctx) }; } catch (e) { return { ok: false }; }
  }
  truth(expr) { const r = this.value(expr); return r.ok && !!r.v; }
  text(expr) { const r = this.value(expr); return r.ok && typeof r.v == 'string' ? local(r.v) : ''; }
  parse(text) {
    this.ctx = vm.createContext({});
    vm.runInContext(LIBRARY, this.ctx);
    vm.runInContext(INIT, this.ctx);
    this.run('var da = null');
    try { this.ctx.da = parse_json(this.ctx, text); } catch (e) { }
    return this.truth('da != null');
  }
  resolve(path) {
    if (path.startsWith('da') && this.truth(path + ' != null')) return { p: path, found: true };
    const p = path === '' ? 'da' : path[0] == '[' ? 'da' + path : 'da.' + path;
    return { p, found: this.truth(p + ' != null') };
  }
  to_json() { return this.text("JSON.stringify(da).replace(str_reg, '\\\\')"); }
}

// The five replacements of a text written between single quotes.
function escape(t) {
  return t.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/"/g, '\\"').replace(/\r/g, '\\r').replace(/\n/g, '\\n');
}
// A JSON value handed over as a parsed value, never as script.
function json_value(doc, text) {
  try { doc.ctx.__v = parse_json(doc.ctx, text); return true; } catch (e) { return false; }
}
function host_number(v) {
  if (typeof v == 'number') return v;
  if (typeof v == 'boolean') return v ? 1 : 0;
  if (typeof v == 'string') { const t = v.replace(/^[ \u3000]+|[ \u3000]+$/g, ''); return /^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t) ? Number(t) : 0; }
  return 0;
}

const ops = {
  parse: (d, a) => String(d.parse(a.path)),
  resolve_path: (d, a) => { const r = d.resolve(a.path); return r.p + '|' + r.found; },
  type_of: (d, a) => {
    const p = d.resolve(a.path).p;
    const nul = d.value(p + ' == null');
    if (!nul.ok) return '-1';
    if (nul.v) return '0';
    const k = d.text('Object.prototype.toString.call(' + p + ')');
    return String({ '[object String]': 6, '[object Array]': 5, '[object Object]': 4, '[object Number]': 2, '[object Boolean]': 1 }[k] ?? -1);
  },
  get_text: (d, a) => {
    const p = d.resolve(a.path).p;
    return a.flag ? d.text('JSON.stringify(' + p + ").replace(str_reg, '\\\\')") : d.text(p + ".toString().replace(str_reg, '\\\\')");
  },
  element_text: (d, a) => {
    const p = d.resolve(a.path).p, n = a.n;
    return a.flag ? d.text('JSON.stringify(' + p + '[' + n + "]).replace(str_reg, '\\\\')") : d.text(p + '[' + n + "].toString().replace(str_reg, '\\\\')");
  },
  count: (d, a) => { const r = d.value('get__count(' + d.resolve(a.path).p + ')'); return String(r.ok ? Math.trunc(r.v) : 0); },
  get_number: (d, a) => { const r = d.value(d.resolve(a.path).p); return String(r.ok ? host_number(r.v) : 0); },
  member_names: (d, a) => {
    const t = d.text('get__name_All(' + d.resolve(a.path).p + ')');
    return JSON.stringify(t === '' ? [] : t.split('\r\n'));
  },
  leaf_values: (d, a) => {
    const p = d.resolve(a.path).p;
    d.run('var str_all = new Array()');
    if (!d.run('get__nodeValue(' + p + ', ' + (a.flag ? 'true' : 'false') + ')')) return '[]';
    const t = d.text("str_all.join('" + SEP + "')");
    return JSON.stringify(t === '' ? [] : t.split(SEP));
  },
  // Writes give the result and the document's JSON afterwards.
  set_text: (d, a) => {
    const r = d.resolve(a.path), p = r.p;
    let ok;
    if (!a.flag) ok = d.run(p + " = '" + escape(a.value) + "'.replace(/\\\\/g, str_Code)");
    else {
      const text = a.value === '' ? '{}' : a.value;
      if (!json_value(d, text)) ok = false;
      else if (r.found && d.text('Object.prototype.toString.call(' + p + ')') == '[object Object]') ok = d.run(p + ' = get__extend(' + p + ', __v)');
      else ok = a.value === '' ? d.run(p + ' = undefined') : d.run(p + ' = __v');
    }
    return ok + '|' + d.to_json();
  },
  set_json: (d, a) => {
    const p = d.resolve(a.path).p;
    const ok = json_value(d, a.value) && d.run(p + ' = __v');
    return ok + '|' + d.to_json();
  },
  append: (d, a) => {
    const p = d.resolve(a.path).p;
    let ok;
    let v = "'" + escape(a.value) + "'";
    if (a.raw) { ok = json_value(d, a.value); v = '__v'; } else ok = true;
    ok = ok && d.run('if (Object.prototype.toString.call(' + p + ") != '[object Array]') { " + p + ' = new Array() } ' + p + (a.front ? '.unshift(' : '.push(') + v + ')');
    return ok + '|' + d.to_json();
  },
  set_element: (d, a) => {
    const p = d.resolve(a.path).p;
    let ok = true, v = "'" + escape(a.value) + "'";
    if (a.raw) { ok = json_value(d, a.value); v = '__v'; }
    ok = ok && d.run(p + '[' + a.n + '] = ' + v);
    return ok + '|' + d.to_json();
  },
  remove_element: (d, a) => { const ok = d.run(d.resolve(a.path).p + '.splice(' + a.n + ', 1)'); return ok + '|' + d.to_json(); },
  remove: (d, a) => { const ok = d.run('delete ' + d.resolve(a.path).p); return ok + '|' + d.to_json(); },
  set_number: (d, a) => { const ok = d.run(d.resolve(a.path).p + ' = ' + String(a.n)); return ok + '|' + d.to_json(); },
  clear: (d) => { const ok = d.run('da = {}'); return ok + '|' + d.to_json(); },
  to_json: (d) => d.to_json(),
};

const FEED = JSON.stringify({ data: { data: [
  { title: '  标题一 ', video_info: { hd: { url: 'http://127.0.0.1/v/ld.mp4', intsize: 8190000 } } },
  { title: '乗嘰\\|猫😀', video_info: { hd: { url: 'u2', intsize: '8189999' } } },
  { title: 12, video_info: { hd: { intsize: null } } },
  { video_info: {} },
] } });
const DOCS = {
  feed: FEED,
  numbers: '{"a":100.0,"b":1e21,"c":1e-7,"d":-0,"e":0.1,"f":123456789012345678901234,"g":1.5e300,"h":1e400,"i":-1e-400,"j":0.000001,"k":1e-6,"l":12,"m":-2.5e-8,"n":4.35,"o":1e20,"p":123e-20}',
  arrays: '{"arr":[1,null,[2,[3,null]],"s",{"o":1},true,false],"empty":[],"nested":[[],[[]]]}',
  dup: '{"a":1,"b":2,"a":3,"c":{"x":1,"x":{"y":2}}}',
  surrogate: '{"s":"x\\ud800y","t":"\\udc00","pair":"\\ud83d\\ude00","esc":"a\\u0000b\\n\\t\\"\\\\\\/\\u001f","hi":"\\ud800\\u0041"}',
  order: '{"b":1,"2":2,"1":3,"a":{"10":1,"9":2,"x":3,"01":4}}',
  top_array: '[{"t":"a"},{"t":"b"},3]',
  da_names: '{"da":{"x":1},"x":2,"data":{"data":[1,2]},"dax":"w","zero":0,"nul":null,"f":false}',
  string: '"str"', number: '12', truth: 'true', null: 'null', empty_array: '[]', empty_object: '{}',
  chinese: '{"标题":"中文","路径":"C:\\\\t\\\\x","数组":["甲","乙"]}',
  signed: '{"-1":"neg","8":"eight","10":"ten","0":"zero","arr":[0,1,2,3,4,5,6,7,8,9,10,11]}',
};

const C = [];
const read = (doc, op, path, extra = {}) => C.push({ doc, op, path, ...extra });
// parse results, valid and invalid texts
for (const t of ['{}', '[]', 'null', '"s"', '0', '{', '{"a":1,}', "{'a':1}", '[1,]', '01', '"\t"', 'NaN', '', ' ', '\uFEFF{}',
  '{"a":1} x', ' {"a" : [ 1 , 2 ] } ', '{"a":tru}', '"\\x"', '1.', '-', '[1e5,-0.5E-3]', '"\\u12"', '{"a":1}{}'])
  C.push({ doc: null, op: 'parse', path: t });
for (const [doc, paths] of Object.entries({
  feed: ['data.data', 'data.data[0].title', 'data.data[1].title', 'data.data[2].title', 'data.data[3].title',
    'data.data[0].video_info.hd.url', 'data.data[0].video_info.hd.intsize', 'data.data[1].video_info.hd.intsize',
    'data.data[2].video_info.hd.intsize', 'data.data[3].video_info.hd.intsize', 'data.data[9].title', 'data',
    'data.data[0]', 'data.data.length', 'data.data[0].title.length', 'data.data[0].title[2]', "data['data'][1]['title']",
    'data.data[0].video_info.hd', '', 'nothing.below', 'da', 'da.data.data[0].title', 'data..data', 'data[', 'data.0', 'data data'],
  numbers: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', ''],
  arrays: ['arr', 'arr[2]', 'arr[4]', 'arr[1]', 'arr[9]', 'empty', 'nested', 'arr[2][1][0]', 'arr.length', ''],
  dup: ['', 'a', 'c', 'c.x'],
  surrogate: ['s', 't', 'pair', 'esc', 'hi', ''],
  order: ['', 'a'],
  top_array: ['', '[0].t', '[1]', '[2]', '[5].t'],
  da_names: ['da', 'da.x', 'x', 'dax', 'data.data', 'data', 'zero', 'da.zero', 'nul', 'da.nul', 'da.nul.x', 'f', 'da.f'],
  string: ['', 'length', '[0]', 'x'], number: ['', 'x'], truth: [''], null: ['', 'x'],
  empty_array: [''], empty_object: ['', 'x'],
  chinese: ['标题', '路径', '数组', "['标题']", ''],
  // An index is a number literal: a leading zero makes it octal unless an 8 or 9 follows, and
  // a minus sign makes it negative, which no array element has.
  signed: ['[-1]', '[010]', '[8]', '[012]', '[00]', '[-0]', 'arr[010]', 'arr[012]', 'arr[0010]', 'arr[08]', 'arr[09]',
    'arr[00]', 'arr[-1]', 'arr[-0]', 'arr[-010]', 'arr[99999999999999999999]', '[-1].length', 'arr[-1].x'],
})) {
  for (const path of paths) {
    for (const op of ['get_text', 'type_of', 'count', 'get_number', 'resolve_path', 'member_names']) read(doc, op, path);
    read(doc, 'get_text', path, { flag: true });
    read(doc, 'leaf_values', path, { flag: true });
    read(doc, 'leaf_values', path, { flag: false });
  }
}
for (const [doc, path, n] of [['feed', 'data.data', 0], ['feed', 'data.data', 3], ['feed', 'data.data', 7], ['arrays', 'arr', 2],
  ['arrays', 'arr', -1], ['top_array', '', 1], ['da_names', 'data.data', 1], ['order', '', 1]]) {
  read(doc, 'element_text', path, { n });
  read(doc, 'element_text', path, { n, flag: true });
}
const write = (doc, op, path, extra = {}) => C.push({ doc, op, path, ...extra });
for (const doc of ['feed', 'empty_object', 'arrays', 'null']) {
  write(doc, 'set_text', 'data.x', { value: 'C:\\t\\n "q" \'s\'\r\nline' });
  write(doc, 'set_text', 'x', { value: '反斜杠\\乗' });
  write(doc, 'set_text', 'a.b.c', { value: 'v' });
  write(doc, 'set_text', '', { value: 'whole' });
  write(doc, 'set_text', 'data', { value: '{"data":[],"n":{"k":1}}', flag: true });
  write(doc, 'set_text', 'arr', { value: '[9,8]', flag: true });
  write(doc, 'set_text', 'y', { value: '', flag: true });
  write(doc, 'set_text', 'y', { value: '{bad', flag: true });
  write(doc, 'set_json', 'j', { value: '{"k":[1,{"z":null}]}' });
  write(doc, 'set_json', 'j', { value: '[1,' });
  write(doc, 'append', 'arr', { value: 'v\\1' });
  write(doc, 'append', 'arr', { value: '{"o":2}', raw: true });
  write(doc, 'append', 'arr', { value: '{"o":', raw: true });
  write(doc, 'append', 'data.data', { value: 'first', front: true });
  write(doc, 'append', 'newarr', { value: '7', raw: true });
  write(doc, 'append', 'no.parent', { value: 'x' });
  write(doc, 'set_element', 'arr', { n: 1, value: 'el' });
  write(doc, 'set_element', 'arr', { n: 9, value: '"q"', raw: true });
  write(doc, 'set_element', 'data', { n: 0, value: 'zero' });
  write(doc, 'set_element', 'missing', { n: 0, value: 'zero' });
  write(doc, 'remove_element', 'arr', { n: 0 });
  write(doc, 'remove_element', 'arr', { n: -1 });
  write(doc, 'remove_element', 'data', { n: 0 });
  write(doc, 'remove', 'data');
  write(doc, 'remove', 'arr[1]');
  write(doc, 'remove', 'no.parent');
  write(doc, 'set_number', 'num', { n: 100 });
  write(doc, 'set_number', 'num', { n: 0.1 });
  write(doc, 'set_number', 'num', { n: 1e21 });
  write(doc, 'set_number', 'num', { n: -1.5e-7 });
  write(doc, 'clear', '');
  write(doc, 'to_json', '');
}
for (const [path, value] of [['arr[010]', 'oct'], ['arr[-1]', 'neg'], ['[-2]', 'minus two'], ['[011]', 'nine'],
  ['arr[-0]', 'first'], ['[-010]', 'minus eight']])
  write('signed', 'set_text', path, { value });
write('signed', 'set_element', 'arr', { n: -1, value: 'x' });
write('chinese', 'to_json', '');
write('surrogate', 'to_json', '');
write('order', 'to_json', '');
write('numbers', 'to_json', '');
write('dup', 'to_json', '');

function literal(s) {
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b == 0x22) out += '\\"';
    else if (b == 0x5c) out += '\\\\';
    else if (b < 0x20 || b >= 0x7f || b == 0x3f) out += '\\' + b.toString(8).padStart(3, '0');
    else out += String.fromCharCode(b);
  }
  return out + '"';
}

let lines = [];
for (const c of C) {
  const d = new Doc();
  if (c.doc !== null) d.parse(DOCS[c.doc]);
  // A NUL inside a result is written as the text \u0000 (the table's strings end at NUL).
  const expected = ops[c.op](d, c).replace(/\0/g, '\\u0000');
  lines.push('    { ' + [c.doc === null ? 'nullptr' : literal(DOCS[c.doc]), literal(c.op), literal(c.path),
    literal(c.value ?? ''), String(c.n ?? 0), c.flag ? 'true' : 'false', c.raw ? 'true' : 'false', c.front ? 'true' : 'false',
    literal(expected)].join(', ') + ' },');
}
process.stdout.write(`// Generated by json_oracle_gen.js with node ${process.version}; do not edit by hand.
// Each row: document (JSON text, or nullptr for a fresh object), operation, path, value, index
// or number, flag (as_json, merge or recursive), raw, at_front, expected result. Writes expect
// "result|JSON afterwards"; lists are JSON arrays; resolve_path gives "path|found". Texts are
// UTF-8; the test converts them to local text.
#pragma once
// clang-format off

struct OracleCase {
    const char* document;
    const char* op;
    const char* path;
    const char* value;
    double n;
    bool flag;
    bool raw;
    bool front;
    const char* expected;
};

inline constexpr OracleCase kOracleCases[] = {
${lines.join('\n')}
};
`);
