// Rules of the own-key form: which sign-in screen a status asks for, what the account menu offers,
// and the form's check before anything is sent. The core checks the form again; this check is
// only there so that a mistyped pair gets its sentence at once, in the page's language.
import type { OwnKeyStatus } from "../types";
import type { TextKey } from "../i18n";

/** Flickr's page for creating an API key. */
export const CREATE_KEY_URL = "https://www.flickr.com/services/apps/create/";

// Flickr issues the key as 32 and the secret as 16 lower-case hexadecimal characters.
const KEY_FORM = /^[0-9a-f]{32}$/;
const SECRET_FORM = /^[0-9a-f]{16}$/;

/** The sign-in screen shows the form instead of the sign-in button: a key is needed and none is kept. */
export function needsKeyForm(status: OwnKeyStatus | null): boolean {
  return !!status && status.required && !status.configured;
}

/**
 * What the account menu offers for the key: a kept key (or a build that cannot work without one)
 * can be changed; a build with a service and no key kept can take one.
 */
export function keyMenuItem(status: OwnKeyStatus | null): "change" | "useOwn" | null {
  if (!status) return null;
  return status.configured || status.required ? "change" : "useOwn";
}

export interface KeyFields {
  key: string;
  secret: string;
}

export type FieldProblem = { field: keyof KeyFields; text: TextKey };

/**
 * The pair as it will be sent (space around a pasted value dropped) and the first field that is
 * not of Flickr's form, or null when both are.
 */
export function checkKeyFields(input: KeyFields): { pair: KeyFields; problem: FieldProblem | null } {
  const pair = { key: input.key.trim(), secret: input.secret.trim() };
  let problem: FieldProblem | null = null;
  if (!KEY_FORM.test(pair.key)) problem = { field: "key", text: pair.key ? "ownKey.keyForm" : "ownKey.keyMissing" };
  else if (!SECRET_FORM.test(pair.secret)) problem = { field: "secret", text: pair.secret ? "ownKey.secretForm" : "ownKey.secretMissing" };
  return { pair, problem };
}
