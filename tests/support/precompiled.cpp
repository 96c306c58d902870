// SPDX-License-Identifier: GPL-3.0-or-later
// Nothing of its own: the target it belongs to compiles the test files'
// common headers once, for every GoogleTest target to reuse.
