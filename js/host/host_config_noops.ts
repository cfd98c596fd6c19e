// SPDX-License-Identifier: GPL-3.0-or-later
// The members of the renderer's host config for what this host does not
// have: text nodes, hiding, focus and scopes, event timing, suspended
// commits, view transitions and forms. React asks for them all; here each
// does nothing or gives the answer that turns its feature off.
import { createContext } from "react";

export const noOpHostConfig = {
  finalizeInitialChildren: () => false,
  shouldSetTextContent: () => false,
  prepareForCommit: () => null,
  preparePortalMount() {},

  commitMount() {},
  commitTextUpdate() {},
  resetTextContent() {},
  hideInstance() {},
  unhideInstance() {},
  hideTextInstance() {},
  unhideTextInstance() {},
  detachDeletedInstance() {},

  getInstanceFromNode: () => null,
  beforeActiveInstanceBlur() {},
  afterActiveInstanceBlur() {},
  prepareScopeUpdate() {},
  getInstanceFromScope: () => null,

  trackSchedulerEvent() {},
  resolveEventType: () => null,
  resolveEventTimeStamp: () => -1.1,
  shouldAttemptEagerTransition: () => false,
  requestPostPaintCallback() {},

  maySuspendCommit: () => false,
  maySuspendCommitOnUpdate: () => false,
  maySuspendCommitInSyncRender: () => false,
  preloadInstance: () => true,
  startSuspendingCommit: () => null,
  suspendInstance() {},
  suspendOnActiveViewTransition() {},
  waitForCommitToBeReady: () => null,
  getSuspendedCommitReason: () => null,
  startViewTransition(
    _state: unknown,
    _container: unknown,
    _types: unknown,
    mutation: () => void,
    layout: () => void,
    afterMutation: () => void,
    spawnedWork: () => void,
  ) {
    // No animated transitions here: apply the commit at once.
    mutation();
    layout();
    afterMutation();
    spawnedWork();
    return null;
  },

  NotPendingTransition: null,
  HostTransitionContext: createContext(null),
  resetFormInstance() {},
};
