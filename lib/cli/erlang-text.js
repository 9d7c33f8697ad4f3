'use strict';
// Shows walked terms in Erlang syntax, laid out the way the Erlang shell prints them:
// a container that fits the line stays on it, one that does not puts each element on
// a line of its own, aligned under the first.

const { TAG_NAMES } = require('./term-walker');

const LINE_WIDTH = 80;
// Alignment stops here, so that deep nesting cannot make the output grow with its square.
const MAX_INDENT = 40;

// The words that Erlang/OTP 25 quotes; `maybe` and `else` are only reserved where the
// maybe expression is enabled, which it is not by default there.
const RESERVED_WORDS = new Set([
  'after', 'and', 'andalso', 'band', 'begin', 'bnot', 'bor', 'bsl', 'bsr', 'bxor', 'case',
  'catch', 'cond', 'div', 'end', 'fun', 'if', 'let', 'not', 'of', 'or', 'orelse', 'receive',
  'rem', 'try', 'when', 'xor',
]);

const CHARACTER_ESCAPES = { 8: '\\b', 9: '\\t', 10: '\\n', 11: '\\v', 12: '\\f', 13: '\\r', 27: '\\e' };

// Other control characters, and the C1 range, are written as three octal digits ('\001').
function escapeCharacter(code, quote) {
  if (code === 92) return '\\\\';
  if (code === quote) return `\\${String.fromCharCode(quote)}`;
  if (CHARACTER_ESCAPES[code]) return CHARACTER_ESCAPES[code];
  if (code === 127) return '\\d';
  if (code < 32 || (code >= 128 && code < 160)) return `\\${code.toString(8).padStart(3, '0')}`;
  return String.fromCodePoint(code);
}

function quoted(text, quote) {
  let out = String.fromCharCode(quote);
  for (const character of text) out += escapeCharacter(character.codePointAt(0), quote);
  return out + String.fromCharCode(quote);
}

// Latin-1 letters count as letters in unquoted atoms: lower-case ones (223-255) may
// start one, and any of them (192-255) may follow; × and ÷ are no letters.
const UNQUOTED_ATOM = /^[a-z\u00df-\u00f6\u00f8-\u00ff][A-Za-z0-9_@\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u00ff]*$/;

function atom(text) {
  if (UNQUOTED_ATOM.test(text) && !RESERVED_WORDS.has(text)) return text;
  return quoted(text, 39);
}

// Printable as the shell judges it with its default Latin-1 range: ASCII text, the
// escapes above and 160-255.
function isPrintableLatin1Code(code) {
  return (code >= 32 && code <= 126) || (code >= 160 && code <= 255) || Boolean(CHARACTER_ESCAPES[code]);
}

function isPrintableLatin1(bytes) {
  for (const byte of bytes) {
    if (!isPrintableLatin1Code(byte)) return false;
  }
  return true;
}

function isAscii(bytes) {
  for (const byte of bytes) {
    if (byte > 127) return false;
  }
  return true;
}

// The text of a binary that is valid UTF-8 of printable Latin-1 characters; else undefined.
function printableUtf8(bytes) {
  const text = bytes.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(bytes)) return undefined;
  for (const character of text) {
    if (!isPrintableLatin1Code(character.codePointAt(0))) return undefined;
  }
  return text;
}

// Erlang's shortest form: the fewest digits that read back as the same double, in fixed
// notation unless the exponent form is shorter, or the value is an integer of 2^53 or
// more, whose last digits fixed notation would make look exact.
function float(value) {
  if (Number.isNaN(value)) return 'nan';
  if (!Number.isFinite(value)) return value > 0 ? 'inf' : '-inf';
  if (value === 0) return Object.is(value, -0) ? '-0.0' : '0.0';
  const [mantissa, exponentText] = Math.abs(value).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const exponent = Number(exponentText);
  const sign = value < 0 ? '-' : '';
  // The value is 0.DIGITS times ten to the power `place`.
  const place = exponent + 1;
  const count = digits.length;
  if (place > 0 && place < count) return `${sign}${digits.slice(0, place)}.${digits.slice(place)}`;
  if (place === 0) return `${sign}0.${digits}`;
  const exponentForm = `${digits[0]}.${count === 1 ? '0' : digits.slice(1)}e${exponent}`;
  const exponentCost = String(exponent).length + (count === 1 ? 3 : 2);
  if (place < 0) {
    return sign + (2 - place <= exponentCost ? `0.${'0'.repeat(-place)}${digits}` : exponentForm);
  }
  const fixedFits = place - count + 2 <= exponentCost && Math.abs(value) < 2 ** 53;
  return sign + (fixedFits ? `${digits}${'0'.repeat(place - count)}.0` : exponentForm);
}

function group(open, items, close) {
  return { open, items, close };
}

function byteList(bytes, last) {
  const items = Array.from(bytes, String);
  if (last !== undefined) items.push(last);
  return group('<<', items, '>>');
}

function binary(bytes) {
  if (bytes.length === 0) return '<<>>';
  // As the shell does: UTF-8 first, unless the text is plain ASCII, then Latin-1.
  if (!isAscii(bytes)) {
    const text = printableUtf8(bytes);
    if (text !== undefined) return `<<${quoted(text, 34)}/utf8>>`;
  }
  if (isPrintableLatin1(bytes)) return `<<${quoted(bytes.toString('latin1'), 34)}>>`;
  return byteList(bytes);
}

function bits(node) {
  if (node.bytes.length === 0) return '<<>>';
  const whole = node.bytes.subarray(0, node.bytes.length - 1);
  const lastByte = node.bytes[node.bytes.length - 1];
  return byteList(whole, `${lastByte >> (8 - node.bits)}:${node.bits}`);
}

function atomOf(node) {
  return node.kind === 'atom' ? atom(node.text) : flat(toDoc(node));
}

// Identifiers are shown as the Erlang shell shows them, with the node name in place of
// the shell's node index; reference words most significant first, as Erlang prints them.
const IDENTIFIERS = {
  pid: (node) => `<${atomOf(node.node)}.${node.id}.${node.serial}>`,
  port: (node) => `#Port<${atomOf(node.node)}.${node.id}>`,
  reference: (node) => `#Ref<${[atomOf(node.node), ...[...node.ids].reverse()].join('.')}>`,
  export: (node) => `fun ${atomOf(node.mod)}:${atomOf(node.fun)}/${node.arity.value}`,
  fun: (node) => `#Fun<${atomOf(node.module)}.${flat(toDoc(node.oldIndex))}.${flat(toDoc(node.oldUniq))}>`,
};

function toDoc(node) {
  switch (node.kind) {
    case 'integer': return String(node.value);
    case 'float': return float(node.value);
    case 'atom': return atom(node.text);
    case 'nil': return '[]';
    case 'string':
      return node.bytes.length > 0 && isPrintableLatin1(node.bytes) ? quoted(node.bytes.toString('latin1'), 34) : group('[', Array.from(node.bytes, String), ']');
    case 'binary': return binary(node.bytes);
    case 'bits': return bits(node);
    case 'tuple': return group('{', node.items.map(toDoc), '}');
    case 'list': {
      const items = node.items.map(toDoc);
      if (node.tail) items.push({ parts: ['|', toDoc(node.tail)] });
      return group('[', items, ']');
    }
    case 'map': return group('#{', node.pairs.map(([key, value]) => ({ parts: [toDoc(key), ' => ', toDoc(value)] })), '}');
    case 'compressed': return toDoc(node.term);
    default: return IDENTIFIERS[node.kind](node);
  }
}

// The separator before item i: none before the first, and none before an improper tail.
function separatorBefore(items, i) {
  return i === 0 || items[i].parts?.[0] === '|' ? '' : ',';
}

function flatLength(doc) {
  if (typeof doc === 'string') return doc.length;
  if (doc.length === undefined) {
    if (doc.parts) {
      doc.length = doc.parts.reduce((sum, part) => sum + flatLength(part), 0);
    } else {
      let sum = doc.open.length + doc.close.length;
      doc.items.forEach((item, i) => { sum += separatorBefore(doc.items, i).length + flatLength(item); });
      doc.length = sum;
    }
  }
  return doc.length;
}

function flat(doc) {
  if (typeof doc === 'string') return doc;
  if (doc.parts) return doc.parts.map(flat).join('');
  return doc.open + doc.items.map((item, i) => separatorBefore(doc.items, i) + flat(item)).join('') + doc.close;
}

// Appends the layout of `doc`, starting at `column`, to `out`; gives the column it ends at.
function layout(doc, column, out) {
  if (typeof doc === 'string' || column + flatLength(doc) <= LINE_WIDTH) {
    const text = flat(doc);
    out.push(text);
    return column + text.length;
  }
  if (doc.parts) {
    let at = column;
    for (const part of doc.parts) at = layout(part, at, out);
    return at;
  }
  out.push(doc.open);
  const indent = Math.min(column + doc.open.length, MAX_INDENT);
  // Plain items (numbers, atoms, binaries) fill each line; others take a line each.
  const fill = doc.items.every((item) => typeof item === 'string');
  let at = column + doc.open.length;
  doc.items.forEach((item, i) => {
    if (i > 0) {
      const separator = separatorBefore(doc.items, i);
      const fits = fill && at + separator.length + flatLength(item) + 1 + doc.close.length <= LINE_WIDTH;
      out.push(separator);
      at += separator.length;
      if (!fits) {
        out.push('\n', ' '.repeat(indent));
        at = indent;
      }
    }
    at = layout(item, at, out);
  });
  out.push(doc.close);
  return at + doc.close.length;
}

function erlangText(node) {
  const out = [];
  layout(toDoc(node), 0, out);
  return out.join('');
}

// What a term line of the offsets listing says after the tag name.
function summary(node) {
  switch (node.kind) {
    case 'tuple': return `arity ${node.items.length}`;
    case 'list': return `length ${node.items.length}${node.tail ? ', improper' : ''}`;
    case 'map': return `${node.pairs.length} pairs`;
    case 'string': return `${node.bytes.length} bytes ${shortText(toDoc(node))}`;
    case 'binary': return `${node.bytes.length} bytes ${shortText(toDoc(node))}`;
    case 'bits': return `${node.bytes.length} bytes, ${node.bits} bits in the last ${shortText(toDoc(node))}`;
    case 'pid': return `id ${node.id}, serial ${node.serial}, creation ${node.creation}`;
    case 'port': return `id ${node.id}, creation ${node.creation}`;
    case 'reference': return `${node.ids.length} words, creation ${node.creation}`;
    case 'export': return '';
    case 'fun': return `arity ${node.arity}, index ${node.index}, ${node.free.length} free variables`;
    case 'compressed':
      return `${node.streamLength} bytes inflate to ${node.declared}; offsets inside are in inflated data #${node.inflatedBlock}`;
    default: return flat(toDoc(node));
  }
}

function shortText(doc) {
  const text = flat(doc);
  return text.length > 60 ? `${text.slice(0, 57)}...` : text;
}

function children(node) {
  switch (node.kind) {
    case 'tuple': return node.items;
    case 'list': return node.tail ? [...node.items, node.tail] : node.items;
    case 'map': return node.pairs.flat();
    case 'pid': case 'port': case 'reference': return [node.node];
    case 'export': return [node.mod, node.fun, node.arity];
    case 'fun': return [node.module, node.oldIndex, node.oldUniq, node.pid, ...node.free];
    case 'compressed': return [node.term];
    default: return [];
  }
}

function offsetLabel(node) {
  return node.block === 0 ? String(node.offset) : `#${node.block}:${node.offset}`;
}

// One line per term: its offset, its tag name indented by depth, and what it holds.
// `start`: the offset of the version byte, for a term that is not the first of its input.
function offsetLines(root, start = 0) {
  const lines = [`${String(start).padStart(8)}  VERSION_MAGIC (131)`];
  const pending = [[root, 0]];
  while (pending.length > 0) {
    const [node, depth] = pending.pop();
    const text = summary(node);
    const indent = '  '.repeat(Math.min(depth, MAX_INDENT));
    lines.push(`${offsetLabel(node).padStart(8)}  ${indent}${TAG_NAMES[node.tag]}${text ? ` ${text}` : ''}`);
    const inner = children(node);
    for (let i = inner.length - 1; i >= 0; i--) pending.push([inner[i], depth + 1]);
  }
  return lines;
}

module.exports = { erlangText, offsetLines, atom };
