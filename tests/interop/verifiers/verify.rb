# SPDX-License-Identifier: MIT
# Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject"
# from Ruby's bcrypt gem.
require 'bcrypt'

STDIN.each_line do |line|
  hash, hex = line.chomp.split(' ', 2)
  password = [hex.to_s].pack('H*')
  puts BCrypt::Password.new(hash) == password ? 'accept' : 'reject'
end
