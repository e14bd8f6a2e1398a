// A case-statement decoder: a hex digit to seven segments, and an ALU
// selected by an opcode.
module decode (input [3:0] digit, input [1:0] op, input [3:0] x, input [3:0] y, output reg [6:0] seg,
               output reg [3:0] r);
  always @* begin
    case (digit)
      4'h0: seg = 7'b0111111; 4'h1: seg = 7'b0000110; 4'h2: seg = 7'b1011011; 4'h3: seg = 7'b1001111;
      4'h4: seg = 7'b1100110; 4'h5: seg = 7'b1101101; 4'h6: seg = 7'b1111101; 4'h7: seg = 7'b0000111;
      4'h8: seg = 7'b1111111; 4'h9: seg = 7'b1101111; 4'ha: seg = 7'b1110111; 4'hb: seg = 7'b1111100;
      4'hc: seg = 7'b0111001; 4'hd: seg = 7'b1011110; 4'he: seg = 7'b1111001; default: seg = 7'b1110001;
    endcase
    case (op)
      2'd0: r = x + y;
      2'd1: r = x - y;
      2'd2: r = x & y;
      default: r = x >> y[1:0];
    endcase
  end
endmodule
