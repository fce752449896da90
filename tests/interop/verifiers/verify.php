<?php
// SPDX-License-Identifier: MIT
// Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject"
// from PHP's password_verify.
while (($line = fgets(STDIN)) !== false) {
    [$hash, $hex] = explode(' ', rtrim($line, "\n"), 2);
    echo password_verify(hex2bin($hex), $hash) ? "accept\n" : "reject\n";
}
