'use strict';
// A port program that sends every byte back unread: the cost of Node.js and the pipes.
process.stdin.pipe(process.stdout);
