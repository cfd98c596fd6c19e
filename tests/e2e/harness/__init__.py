# SPDX-License-Identifier: GPL-3.0-or-later
"""A private headless desktop and sound analysis for end-to-end tests."""
