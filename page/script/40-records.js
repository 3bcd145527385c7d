// Readers of the meeting records that the commands answer.
