# SPDX-License-Identifier: MIT
# Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject"
# from Crypt::Eksblowfish::Bcrypt.
use strict;
use warnings;
use Crypt::Eksblowfish::Bcrypt qw(bcrypt);

while (my $line = <STDIN>) {
    chomp $line;
    my ($hash, $hex) = split / /, $line, 2;
    my $password = pack 'H*', $hex // '';
    print bcrypt($password, $hash) eq $hash ? "accept\n" : "reject\n";
}
