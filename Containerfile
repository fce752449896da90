# SPDX-License-Identifier: MIT
# The smallest image that runs mkbcrypt: the static program alone, as the
# entrypoint, run as user 65534 (nobody), with no shell and no other file but
# the notices of the code linked into it (/usr/share/doc/mkbcrypt/NOTICES,
# which scripts/release/linked_in.py writes). Build the program first, then the image,
# from the top of the source tree (.dockerignore sends those two files alone):
#
#   cmake --preset musl && cmake --build --preset musl --target mkbcrypt linked_in
#   docker build -f Containerfile -t mkbcrypt .      (or podman build)
#   docker run --rm mkbcrypt "$pw"
#
# scripts/release.sh builds the release's image from this file, for every
# architecture, and gives the arguments below.
FROM scratch
ARG PROGRAM=build/musl/mkbcrypt
ARG NOTICES=build/musl/linked-in/NOTICES
# mkbcrypt's licence and those of the code linked in, as linked-in/licences says.
ARG LICENSES="MIT AND (GPL-3.0-or-later WITH GCC-exception-3.1)"
ARG VERSION=1.1.0
ARG REVISION=
ARG CREATED=
ARG SOURCE=https://mkbcrypt.invalid/
COPY ${PROGRAM} /mkbcrypt
COPY ${NOTICES} /usr/share/doc/mkbcrypt/NOTICES
USER 65534:65534
ENTRYPOINT ["/mkbcrypt"]
LABEL org.opencontainers.image.title="mkbcrypt" \
      org.opencontainers.image.description="Writes a password's bcrypt hash" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="${LICENSES}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.created="${CREATED}"
