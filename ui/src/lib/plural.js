// The word of a count: the singular for exactly one, the plural for every
// other count (0, 2, 3…, and a count not known as a number).

/** `one` when `n` is 1, else `many`. */
export function plural(n, one, many) {
  return n === 1 ? one : many;
}

/** "{n} {word}", the word in the singular for one: count(1, 'día', 'días') → "1 día". */
export function count(n, one, many) {
  return `${n} ${plural(n, one, many)}`;
}
